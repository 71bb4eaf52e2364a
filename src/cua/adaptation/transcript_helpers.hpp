// Around the adaptation step loop's transcript: a step's result told to the run's watcher and answered
// to the pending tool call, the transcript as plain "role: content" lines for the evaluator, and one
// turn's log in the profile's conversation folder.
//
//   report_step_result(context, transcript, call_id, 4, "Noted: total");
//   (void)write_turn_log(7, transcript_messages_text);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "cua/adaptation/progress.hpp"
#include "cua/harness/runner.hpp"

namespace tavrin::cua {

// "Step {n}: {text}" to the observer, `text` as the answer to `call_id`.
void report_step_result(const AdaptationContext& context, HarnessTranscript& transcript, std::string_view call_id,
                        std::uint64_t step, std::string text);
// "{role}: {content}" per message with a text role and some content (a content that is not text reads empty).
std::vector<std::string> transcript_lines(const std::vector<nlohmann::json>& messages);
// "turn_{NN}.txt" (two digits at least) in the profile's conversation folder, created or replaced.
[[nodiscard]] Status write_turn_log(std::uint64_t turn, std::string_view text);

}  // namespace tavrin::cua
