// The workflow recorder as the program runs it: the capture of this desktop, the recorder's timings,
// the tray, the cues and the stop overlay, handed to the in-app recording (as managed app state beside
// the draft store) and to the --cua-record session process.
#pragma once

#include <memory>

#include "cua/record/record_session.hpp"
#include "cua/record/session.hpp"
#include "core/timing_overrides.hpp"
#include "app/replay_services.hpp"
#include "cua/harness/transport.hpp"

namespace tavrin::app {

// `ca_files`: the mode's extra CA file record, for the model calls of the harness.
cua::record::RecordSessionOptions recording_session_options(const TimingOverrides& timings,
                                                            std::shared_ptr<ExtraCaFiles> ca_files);
// `harness`: the desktop's road to a model, for the drafts' synthesis; `hub`: the desktop's browser channel
// hub, through whose own link the recording watches the page.
std::shared_ptr<cua::record::RecordingServices> recording_services(cua::HarnessServices harness, HubOfProcess hub);

}  // namespace tavrin::app
