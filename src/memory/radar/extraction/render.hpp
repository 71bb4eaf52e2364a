// Plain-text documents of one cached mail thread or calendar event, as the to-do model sees them and as
// its evidence quotes are checked against. Rendering never fails: unreadable values render empty. The
// three fixed text patterns of extraction live here too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex.hpp"
#include "memory/radar/extraction/local_zone.hpp"

namespace tavrin::memory::radar::extraction {

struct ExtractionMessage {
  std::string id;
  std::string thread_id;
  std::string account;
  std::string from_email;  // empty when the cache has none
  std::optional<std::string> from_name;
  std::string to_json;
  std::string subject;
  std::string snippet;
  std::optional<std::string> body_text;
  std::int64_t internal_date = 0;
  bool is_from_me = false;
};

struct ExtractionEvent {
  std::string id;
  std::string account;
  std::string summary;
  std::optional<std::string> description;
  std::optional<std::string> organizer_json;
  std::string attendees_json;
  std::optional<std::string> my_response;
  std::optional<std::string> location;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

struct RenderAddress {
  std::string email;
  std::optional<std::string> name;
};
struct RenderAttendee {
  std::string email;
  std::optional<std::string> display_name;
  std::optional<std::string> response_status;
};

// The {"email","name"} object or the [email, name] array; none when absent or unreadable.
[[nodiscard]] std::optional<RenderAddress> parse_address_json(const std::optional<std::string>& text);
// Empty when unreadable.
[[nodiscard]] std::vector<RenderAttendee> parse_attendees_json(std::string_view text);

// "<source>" and "</source>" in any letter case become "[source]" and "[/source]".
[[nodiscard]] std::string neutralize_source_tags(std::string_view text);
// The same with the tag pattern given; should it fail, the tags are still replaced, by a scan of the rule.
[[nodiscard]] std::string neutralize_source_tags(std::string_view text, const Regex& pattern);
// The automated-sender and action-word tests of the skip rules.
[[nodiscard]] bool is_no_reply_sender(std::string_view address);
[[nodiscard]] bool has_action_words(std::string_view text);

[[nodiscard]] std::string render_message_for_extraction(const ExtractionMessage& message, const LocalZone& zone);
// `now_ms` gives the "Today:" line.
[[nodiscard]] std::string render_thread_for_extraction(const std::vector<ExtractionMessage>& messages,
                                                       const LocalZone& zone, std::int64_t now_ms);
[[nodiscard]] std::string render_event_for_extraction(const ExtractionEvent& event, const LocalZone& zone,
                                                      std::int64_t now_ms);

// The local calendar day "%Y-%m-%d" of an instant; empty when there is none or it is out of range.
[[nodiscard]] std::string due_date_text(std::optional<std::int64_t> due_ms, const LocalZone& zone);

}  // namespace tavrin::memory::radar::extraction
