// The structured workflow runner as the program runs it: this display's desktop, the replay stop flag of
// the process's ReplayFlags, the folders a workflow may read, the browser channel's page driver and the step agent on the
// harness's model road, handed to the replay session and the commands.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "cua/agent_run.hpp"
#include "cua/harness/transport.hpp"
#include "cua/ocr/vision.hpp"
#include "cua/replay_flags.hpp"
#include "cua/replay/run/run_state.hpp"
#include "cua/runs/replay_report.hpp"

namespace tavrin::cua::web {
class BrowserHub;
}  // namespace tavrin::cua::web

namespace tavrin::app {

// The browser channel hub this process runs, asked for when a page driver is wanted; empty in a helper
// process, whose page driver is a local client of the desktop's hub.
using HubOfProcess = std::function<std::shared_ptr<cua::web::BrowserHub>()>;

// Everything of the runner's services but the desktop, which opens on the replaying thread.
// `flags` outlive the services: they keep a share. The step agent reads the screen with `recognize_text`,
// the Time Machine's recogniser of this process. Web steps drive the page through `hub` when it gives one.
cua::replay::ReplayServices structured_replay_services(const cua::HarnessServices& harness,
                                                       std::shared_ptr<cua::ReplayFlags> flags,
                                                       const cua::replay::ReplayTimings& timings,
                                                       cua::ocr::ScreenTextRecognizer recognize_text,
                                                       HubOfProcess hub = {});

// The automation agent for workflows without workflow.json: this display's desktop (opened on the
// replaying thread), the replay stop flag and the current profile's "conversation" folder for its turns;
// it waits for a window to settle as `timings` say.
cua::AutomationAgentMaker automation_agent_maker(const cua::HarnessServices& harness,
                                                std::shared_ptr<cua::ReplayFlags> flags,
                                                const cua::replay::ReplayTimings& timings);

cua::ReplayRunner structured_replay_runner(const cua::HarnessServices& harness, std::shared_ptr<cua::ReplayFlags> flags,
                                           const cua::replay::ReplayTimings& timings,
                                           cua::ocr::ScreenTextRecognizer recognize_text, HubOfProcess hub = {});

// The user's folders and the profile's caches, which a workflow's steps and a replay's model may read.
std::vector<std::filesystem::path> workflow_read_roots();

}  // namespace tavrin::app
