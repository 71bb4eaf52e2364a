#include "models/asr/client.hpp"

#include <cstdio>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/code_points.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "models/local_endpoint.hpp"
#include "models/providers/commands.hpp"

namespace tavrin::models::asr {
namespace {

constexpr std::string_view kMarker = "<asr_text>";
constexpr std::string_view kAlertKey = "timeline-asr";
constexpr std::string_view kAlertTitle = "Transcription is unavailable";

void report_broken(const SpeechState& speech, std::string_view body) {
  speech.report_feature_broken(kAlertKey, kAlertTitle, body);
}

void log_line(std::string_view text) { print_stderr_line("[asr] " + std::string(text)); }

Result<std::string> reject_or_keep(bool strict, std::string_view reason, std::string transcript) {
  if (strict) return fail(std::string(reason));
  log_line(std::string(reason) + "; kept, this runtime predates the validated release");
  return transcript;
}

bool is_unicode_space(char32_t c) { return is_unicode_white_space(c); }

std::string encode(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (char32_t c : utf8_code_points(text)) {
    if (is_unicode_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current += encode(c);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Its letters and digits, lower-cased as Unicode does (so "Да" and "да" are one key); a word of neither
// is its whole lower-cased self.
std::string word_key(const std::string& word) {
  std::string kept;
  for (char32_t c : utf8_code_points(word)) {
    if (is_unicode_alphanumeric(c)) kept += encode(c);
  }
  return unicode_lowercase(kept.empty() ? std::string_view(word) : std::string_view(kept));
}

bool has_character_loop(const std::vector<char32_t>& chars) {
  if (chars.size() < 32) return false;
  bool cjk = false;
  for (char32_t c : chars) cjk = cjk || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF);
  if (!cjk) return false;
  for (std::size_t p = 0; p < chars.size(); ++p) {
    const std::size_t remaining = chars.size() - p;
    for (std::size_t length = 1; length <= std::min<std::size_t>(16, remaining / 4); ++length) {
      std::size_t copies = 1;
      while (p + (copies + 1) * length <= chars.size() &&
             std::equal(chars.begin() + static_cast<long>(p), chars.begin() + static_cast<long>(p + length),
                        chars.begin() + static_cast<long>(p + copies * length))) {
        ++copies;
      }
      if (copies * length >= 32 && copies >= 4) return true;
    }
  }
  return false;
}

std::string collapse_word_loops(const std::vector<std::string>& words) {
  std::vector<std::string> keys;
  for (const auto& word : words) keys.push_back(word_key(word));
  std::vector<std::string> kept;
  std::size_t p = 0;
  while (p < words.size()) {
    const std::size_t remaining = words.size() - p;
    std::size_t best_length = 0, best_covered = 0;
    for (std::size_t length = 1; remaining / 4 > 0 && length <= std::min<std::size_t>(32, remaining / 4); ++length) {
      std::size_t copies = 1;
      while (p + (copies + 1) * length <= words.size() &&
             std::equal(keys.begin() + static_cast<long>(p), keys.begin() + static_cast<long>(p + length),
                        keys.begin() + static_cast<long>(p + copies * length))) {
        ++copies;
      }
      const std::size_t covered = copies * length;
      if (copies >= 4 && covered >= 20 && covered > best_covered) {
        best_length = length;
        best_covered = covered;
      }
    }
    if (best_length > 0) {
      for (std::size_t k = 0; k < best_length; ++k) kept.push_back(words[p + k]);
      p += best_covered;
    } else {
      kept.push_back(words[p]);
      ++p;
    }
  }
  std::string out;
  for (const auto& word : kept) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}


// The answer's record: `text` required; `usage` and its `output_tokens` optional (null is absent), and
// of their own type when given; a count beyond 32 bits is no count of this record.
Result<TranscriptionResponse> read_transcription_response(std::string_view body) {
  TAVRIN_ASSIGN_OR_RETURN(nlohmann::json parsed, parse_json_strict(body));
  if (!parsed.is_object()) return fail("invalid type: expected a transcription response");
  auto text = parsed.find("text");
  if (text == parsed.end()) return fail("missing field `text`");
  if (!text->is_string()) return fail("invalid type for `text`: expected a string");
  TranscriptionResponse response{text->get<std::string>(), std::nullopt};
  auto usage = parsed.find("usage");
  if (usage == parsed.end() || usage->is_null()) return response;
  if (!usage->is_object()) return fail("invalid type for `usage`: expected an object");
  auto tokens = usage->find("output_tokens");
  if (tokens == usage->end() || tokens->is_null()) return response;
  if (!tokens->is_number_unsigned() || tokens->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return fail("invalid value for `output_tokens`: expected an unsigned 32-bit integer");
  }
  response.output_tokens = static_cast<std::uint32_t>(tokens->get<std::uint64_t>());
  return response;
}

}  // namespace

Result<std::string> parse_asr_output(bool dedicated, const TranscriptionResponse& response, bool strict) {
  const std::string_view text = trim_unicode_space(response.text);
  std::string transcript;
  const auto marker = text.find(kMarker);
  if (dedicated) {
    if (marker == std::string_view::npos) {
      log_line("dropped a Qwen3-ASR response with no transcript marker");
      return std::string();
    }
    const std::string prefix = ascii_lower(trim_unicode_space(text.substr(0, marker)));
    transcript = std::string(trim_unicode_space(text.substr(marker + kMarker.size())));
    if (prefix == "language none") {
      if (transcript.empty()) return std::string();
      return reject_or_keep(strict, "Qwen3-ASR could not identify a language", std::move(transcript));
    }
  } else {
    transcript = marker == std::string_view::npos ? std::string(text)
                                                  : std::string(trim_unicode_space(text.substr(marker + kMarker.size())));
  }
  if (response.output_tokens && *response.output_tokens > 255) {
    return reject_or_keep(strict, "ASR decoder exhausted its 256-token output limit", std::move(transcript));
  }
  if (transcript.find("<|audio_bos|>") != std::string::npos || transcript.find(kMarker) != std::string::npos ||
      ascii_lower(transcript).find("transcribe audio to text") != std::string::npos) {
    return reject_or_keep(strict, "ASR response leaked its internal transcription prompt", std::move(transcript));
  }
  if (has_character_loop(utf8_code_points(transcript))) {
    return reject_or_keep(strict, "ASR decoder produced a repetitive output loop", std::move(transcript));
  }
  const std::vector<std::string> words = split_words(transcript);
  if (words.size() < 20) return transcript;
  std::string collapsed = collapse_word_loops(words);
  if (split_words(collapsed).size() >= words.size()) return transcript;
  if (strict) return fail("ASR decoder produced a repetitive output loop");
  log_line("collapsed a repetitive decoder loop on an unvalidated runtime");
  return collapsed;
}

Task<Result<std::string>> post_transcription_request(SpeechState& speech, std::string base_url, std::string wav,
                                                     std::string language, bool dedicated, bool strict) {
  if (wav.empty()) co_return fail("No audio data provided");
  HttpClientRequest request("POST", base_url + "/v1/audio/transcriptions");
  request.multipart.push_back({.name = "file", .data = std::move(wav), .file_path = {}, .filename = "recording.wav",
                               .content_type = "audio/wav"});
  request.multipart.push_back({.name = "response_format", .data = "json", .file_path = {}, .filename = {}, .content_type = {}});
  request.multipart.push_back({.name = "max_tokens", .data = "256", .file_path = {}, .filename = {}, .content_type = {}});
  if (language != "auto") {
    request.multipart.push_back({.name = "language", .data = language, .file_path = {}, .filename = {}, .content_type = {}});
  }
  if (auto key = local_server_api_key(base_url)) {
    request.set_header("Authorization", "Bearer " + *key, HeaderValue::sensitive);
  }
  request.timeout = std::chrono::seconds(120);
  auto answer = co_await local_http_client().open(std::move(request));
  if (!answer) {
    report_broken(speech, "The speech recognition server is not responding. Open Settings → System Status to repair it.");
    co_return fail("ASR request failed: " + answer.error().what());
  }
  // The server has answered once its head is here: a body that breaks off is an answer that could not be
  // read, not a server that did not respond.
  const int status = answer->status();
  auto body = co_await answer->read_all();
  if (status < 200 || status > 299) {
    if (status >= 500 && status <= 599) {
      report_broken(speech, "The speech recognition server returned an error. Open Settings → System Status to repair it.");
    }
    const std::string text = body ? lossy_utf8(*body) : std::string();
    co_return fail("ASR endpoint returned " + std::to_string(status) + " " +
                   std::string(providers::http_reason_phrase(status)) + ": " + text);
  }
  if (!body) co_return fail("parse ASR response: " + body.error().what());
  auto response = read_transcription_response(*body);
  if (!response) co_return fail("parse ASR response: " + response.error().what());
  auto transcript = parse_asr_output(dedicated, *response, strict);
  if (transcript) speech.clear_feature_broken(kAlertKey);
  co_return transcript;
}

namespace {

std::string transcription_base_url(bool dedicated) {
  return local_server_origin(dedicated ? LocalServerRole::asr : LocalServerRole::chat);
}

}  // namespace

Task<Result<std::string>> transcribe_wav(SpeechState& speech, std::string wav, bool dedicated, std::string language) {
  std::string base_url = transcription_base_url(dedicated);
  co_return co_await post_transcription_request(speech, std::move(base_url), std::move(wav), std::move(language),
                                                dedicated, false);
}

Task<Result<std::string>> transcribe_wav_strict(SpeechState& speech, std::string wav, bool dedicated,
                                                std::string language) {
  std::string base_url = transcription_base_url(dedicated);
  co_return co_await post_transcription_request(speech, std::move(base_url), std::move(wav), std::move(language),
                                                dedicated, true);
}

}  // namespace tavrin::models::asr
