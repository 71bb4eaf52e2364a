// The --cua-record session process: one `Recorder` on the process's own runtime, its progress lines on
// standard output, a wait for the user's stop (Ctrl+Alt+I, the tray's stop file) or the ceiling, then
// the recorded actions synthesised and saved as a workflow, reported with the result markers.
#pragma once

#include <optional>
#include <string>

#include "cua/record/recorder.hpp"
#include "cua/harness/transport.hpp"
#include "cua/sessions.hpp"

namespace tavrin::cua::record {

struct RecordSessionOptions {
  CaptureFactory capture;  // none: the recording fails at once
  RecorderTimings recorder;
  WorkflowSessionTimings session = {};
  // The synthesis's road to a model; its clock also measures the recording against its ceiling.
  HarnessServices harness = real_harness_services();
};

void run_record_session(std::optional<std::string> name, std::string context, RecordSessionOptions options);

}  // namespace tavrin::cua::record
