#include "core/sse.hpp"

#include <algorithm>
#include <charconv>

namespace tavrin {

namespace {

constexpr std::string_view kSseBom = "\xEF\xBB\xBF";

}  // namespace

std::vector<SseEvent> SseParser::feed(std::string_view chunk) {
  std::vector<SseEvent> events;
  feed(chunk, [&events](SseEvent&& event) { events.push_back(std::move(event)); });
  return events;
}

void SseParser::feed(std::string_view chunk, const std::function<void(SseEvent&&)>& on_event) {
  if (broken_ != nullptr) return;
  if (!bom_checked_) {
    // The BOM may itself arrive split across chunks, so hold the first bytes until it is decided.
    const std::size_t take = std::min(kSseBom.size() - bom_candidate_.size(), chunk.size());
    bom_candidate_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (!kSseBom.starts_with(bom_candidate_)) {
      bom_checked_ = true;
      std::string held = std::move(bom_candidate_);
      bom_candidate_.clear();
      consume(held, on_event);
    } else if (bom_candidate_.size() == kSseBom.size()) {
      bom_checked_ = true;
      bom_candidate_.clear();
    } else {
      return;
    }
  }
  consume(chunk, on_event);
}

void SseParser::consume(std::string_view text, const std::function<void(SseEvent&&)>& on_event) {
  std::size_t pos = 0;
  if (after_cr_ && !text.empty()) {
    if (text.front() == '\n') pos = 1;
    after_cr_ = false;
  }
  while (pos < text.size() && broken_ == nullptr) {
    const std::size_t end = text.find_first_of("\r\n", pos);
    const std::size_t piece = (end == std::string_view::npos ? text.size() : end) - pos;
    if (line_.size() + piece > limits_.max_line) {
      broken_ = "SSE line exceeds limit";
      line_.clear();
      return;
    }
    if (end == std::string_view::npos) {
      line_.append(text.substr(pos));
      return;
    }
    if (line_.empty()) {
      process_line(text.substr(pos, end - pos), on_event);
    } else {
      line_.append(text.substr(pos, end - pos));
      process_line(line_, on_event);
      line_.clear();
    }
    pos = end + 1;
    if (text[end] == '\r') {
      if (pos == text.size()) {
        after_cr_ = true;  // CRLF may be split between this chunk and the next
      } else if (text[pos] == '\n') {
        ++pos;
      }
    }
  }
}

void SseParser::process_line(std::string_view line, const std::function<void(SseEvent&&)>& on_event) {
  if (line.empty()) {
    // A blank line ends the event; one without data is dropped (its id still counts).
    if (!data_.empty()) {
      data_.pop_back();
      on_event(SseEvent{std::move(event_type_), std::move(data_), last_event_id_});
    }
    data_.clear();
    event_type_.clear();
    return;
  }
  if (line.front() == ':') return;  // comment

  std::string_view field = line;
  std::string_view value;
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }

  if (field == "data") {
    if (data_.size() + value.size() + 1 > limits_.max_event_data) {
      broken_ = "SSE event exceeds limit";
      data_.clear();
      return;
    }
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    event_type_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_event_id_.assign(value);
  } else if (field == "retry") {
    const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    std::uint64_t millis = 0;
    if (digits && std::from_chars(value.data(), value.data() + value.size(), millis).ec == std::errc{}) {
      retry_ = millis;
    }
  }
}

Status SseParser::status() const {
  if (broken_ != nullptr) return fail(broken_, "limit_exceeded");
  return {};
}

bool SseParser::has_partial_event() const {
  return !line_.empty() || !data_.empty() || !event_type_.empty() || !bom_candidate_.empty();
}

}  // namespace tavrin
