#include "app/replay_services.hpp"

#include <filesystem>
#include <memory>
#include <optional>

#include "cua/automation_agent/automation_agent.hpp"
#include "cua/computer/computer_tools.hpp"
#include "cua/harness/runner.hpp"
#include "cua/ocr/vision.hpp"
#include "cua/recording_draft/storage.hpp"
#include "cua/replay/run/replay_driver.hpp"
#include "cua/replay/web/hub_page_link.hpp"
#include "cua/replay/web/page_driver.hpp"
#include "cua/step_agent/step_agent.hpp"
#include "cua/workflows.hpp"
#include "platform/account_context.hpp"

namespace tavrin::app {
namespace {

struct StructuredReplay {
  cua::computer::DisplayDesktop display;
  cua::replay::ReplayServices services;
};

// The replay runs in a helper process: its driver is a local client of the desktop process's hub.
// The driver observes the replay stop flag of `flags`, which the frame keeps.
Task<Result<std::shared_ptr<cua::replay::BrowserPageDriver>>> program_page_driver(const cua::ReplayWorkflow& workflow,
                                                                                 std::shared_ptr<cua::ReplayFlags> flags,
                                                                                 HubOfProcess hub_of_process) {
  // In the desktop process the page is driven through its own hub's link, never through the rendezvous file.
  const cua::replay::PageDriverServices hub = cua::replay::hub_page_driver_services(
      hub_of_process ? hub_of_process() : nullptr, cua::replay::ExtensionDriverOptions{.stop_flag = &flags->stop});
  co_return co_await cua::replay::acquire_page_driver(workflow, hub);
}

}  // namespace

std::vector<std::filesystem::path> workflow_read_roots() {
  std::optional<std::filesystem::path> profile;
  if (auto dir = platform::current_profile_dir()) profile = *dir;
  return cua::ocr::user_file_roots(profile);
}

cua::replay::ReplayServices structured_replay_services(const cua::HarnessServices& harness,
                                                       std::shared_ptr<cua::ReplayFlags> flags,
                                                       const cua::replay::ReplayTimings& timings,
                                                       cua::ocr::ScreenTextRecognizer recognize_text,
                                                       HubOfProcess hub) {
  cua::replay::ReplayServices services;
  services.timings = timings;
  services.step_agent = cua::step_agent::make_step_agent(
      {.road = cua::harness_tool_call_road(harness), .recognize_text = std::move(recognize_text)});
  services.stop_flag = &flags->stop;
  services.read_roots = workflow_read_roots();
  services.debug_log = harness.debug_log;
  services.acquire_page_driver = [flags, hub = std::move(hub)](const cua::ReplayWorkflow& workflow) {
    return program_page_driver(workflow, flags, hub);
  };
  return services;
}

cua::ReplayRunner structured_replay_runner(const cua::HarnessServices& harness, std::shared_ptr<cua::ReplayFlags> flags,
                                           const cua::replay::ReplayTimings& timings,
                                           cua::ocr::ScreenTextRecognizer recognize_text, HubOfProcess hub) {
  auto replay = std::make_shared<StructuredReplay>();
  replay->services = structured_replay_services(harness, flags, timings, std::move(recognize_text), std::move(hub));
  return [replay, flags](const cua::ReplayWorkflow& workflow, cua::RunObserver observer, cua::StepProgressSink progress,
                  std::string effort, cua::WorkflowOrigin origin) {
    // The display opens on first use, on the thread that replays.
    replay->services.desktop = &replay->display.context();
    return cua::replay::replay_run(workflow, replay->services, std::move(observer), std::move(progress),
                                   std::move(effort), origin);
  };
}

cua::AutomationAgentMaker automation_agent_maker(const cua::HarnessServices& harness,
                                                std::shared_ptr<cua::ReplayFlags> flags,
                                                const cua::replay::ReplayTimings& timings) {
  auto display = std::make_shared<cua::computer::DisplayDesktop>();
  cua::automation_agent::AutomationAgentServices base;
  base.settle = timings;
  base.road = cua::harness_tool_call_road(harness);
  base.stop_flag = &flags->stop;
  return [display, base, flags](cua::AutomationAgentStart start) {
    cua::automation_agent::AutomationAgentServices services = base;
    services.desktop = &display->context();
    // Signed out, the turns go undumped.
    if (auto folder = cua::conversation_dir()) services.turn_dump_dir = *folder;
    return cua::automation_agent::make_automation_agent(std::move(services))(std::move(start));
  };
}

}  // namespace tavrin::app
