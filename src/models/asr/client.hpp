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
#include "models/asr/speech_state.hpp"

namespace tavrin::models::asr {

struct TranscriptionResponse {
  std::string text;
  std::optional<std::uint32_t> output_tokens;  // usage.output_tokens
};

// The transcript, or the rule's reason as the failure (strict) / after a log line (lenient).
[[nodiscard]] Result<std::string> parse_asr_output(bool dedicated, const TranscriptionResponse& response, bool strict);

// A failure of the server raises `speech`'s "feature broke" alert; a transcript clears it. The caller
// holds `speech`'s transcription gate.
[[nodiscard]] Task<Result<std::string>> post_transcription_request(SpeechState& speech, std::string base_url,
                                                                   std::string wav, std::string language,
                                                                   bool dedicated, bool strict);
[[nodiscard]] Task<Result<std::string>> transcribe_wav(SpeechState& speech, std::string wav, bool dedicated,
                                                       std::string language);
[[nodiscard]] Task<Result<std::string>> transcribe_wav_strict(SpeechState& speech, std::string wav, bool dedicated,
                                                              std::string language);

}  // namespace tavrin::models::asr
