// The speech transcription client: one WAV recording posted to a local llama.cpp server's transcription
// route (the speech server for the dedicated Qwen3-ASR source, the chat server for the chat model), and
// the rules that clean the model's answer. Strict mode fails a transcript that a rule rejects; lenient
// mode logs it and keeps the text (collapsing a repetition loop).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/async_mutex.hpp"
#include "core/runtime.hpp"

namespace tavrin::models::asr {

struct TranscriptionResponse {
  std::string text;
  std::optional<std::uint32_t> output_tokens;  // usage.output_tokens
};

// The transcript, or the rule's reason as the failure (strict) / after a log line (lenient).
[[nodiscard]] Result<std::string> parse_asr_output(bool dedicated, const TranscriptionResponse& response, bool strict);

[[nodiscard]] Task<Result<std::string>> post_transcription_request(std::string base_url, std::string wav,
                                                                   std::string language, bool dedicated, bool strict);
[[nodiscard]] Task<Result<std::string>> transcribe_wav(std::string wav, bool dedicated, std::string language);
[[nodiscard]] Task<Result<std::string>> transcribe_wav_strict(std::string wav, bool dedicated, std::string language);

// One transcription at a time across the process: the local servers decode one request at a time.
AsyncMutex& transcription_gate();


// The throttled "feature broke" alert of the interface; registered by its owner at start-up. Without
// one the alerts are dropped.
struct FeatureAlerts {
  std::function<void(std::string_view key, std::string_view title, std::string_view body)> report;
  std::function<bool(std::string_view key)> clear;
};
void set_feature_alerts(FeatureAlerts alerts);

}  // namespace tavrin::models::asr
