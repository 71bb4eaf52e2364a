#include "integrations/google/calendar.hpp"

#include <algorithm>
#include <cstdio>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tavrin::integrations::google {

namespace {

using nlohmann::json;

constexpr std::uint64_t kSecondsPerDay = 86400;

// One resource, so no braced list has to live across the co_await (GCC keeps its array in the frame).
Task<Result<json>> call_calendar(const CallGoogleMethod& call, std::string resource, std::string method,
                                 json arguments) {
  std::vector<std::string> resources;
  resources.push_back(std::move(resource));
  co_return co_await call("calendar", std::move(resources), std::move(method), std::move(arguments));
}

const json* items_of(const json& answer) {
  if (!answer.is_object()) return nullptr;
  auto items = answer.find("items");
  return items != answer.end() && items->is_array() ? &*items : nullptr;
}

std::string event_time(const json& event, const char* member) {
  if (!event.is_object()) return {};
  auto time = event.find(member);
  if (time == event.end()) return {};
  if (auto date_time = text_argument(*time, "dateTime")) return *date_time;
  return text_argument(*time, "date").value_or("");
}

// Byte order as unsigned bytes, a proper prefix first: what std::string's comparison already does.
bool starts_before(const json& a, const json& b) {
  return a.at("start").get_ref<const std::string&>() < b.at("start").get_ref<const std::string&>();
}

Task<HelperOutcome> agenda(const GoogleHelperServices& services, json arguments) {
  const auto days = static_cast<std::uint32_t>(count_argument(arguments, "days").value_or(1));
  std::optional<std::string> calendar_id = text_argument(arguments, "calendar_id");
  const std::string time_min = utc_timestamp_text(unix_seconds(services.clock->system_now()));
  const std::string time_max = utc_timestamp_text(unix_seconds(services.clock->system_now()) + days * kSecondsPerDay);

  std::vector<std::pair<std::string, std::string>> calendars;
  if (calendar_id) {
    calendars.emplace_back(*calendar_id, *calendar_id);
  } else {
    auto list = co_await call_calendar(services.call_google_method, "calendarList", "list", json::object());
    if (!list) co_return fail(list.error());
    if (const json* items = items_of(*list)) {
      for (const json& item : *items) {
        if (auto entry = read_calendar_list_entry(item)) calendars.push_back(std::move(*entry));
      }
    }
  }
  json events = json::array();
  for (const auto& calendar : calendars) {
    json params{{"calendarId", calendar.first},   {"timeMin", time_min},     {"timeMax", time_max},
                {"singleEvents", true}, {"orderBy", "startTime"}, {"maxResults", 50}};
    // One calendar that cannot be read does not spoil the agenda of the others.
    json arguments_of_list{{"params", std::move(params)}};
    auto listed = co_await call_calendar(services.call_google_method, "events", "list", std::move(arguments_of_list));
    if (!listed) continue;
    if (const json* items = items_of(*listed)) {
      for (const json& event : *items) events.push_back(agenda_record(event, calendar.second));
    }
  }
  std::stable_sort(events.begin(), events.end(), starts_before);
  co_return json{{"count", events.size()}, {"events", std::move(events)}, {"timeMax", time_max}, {"timeMin", time_min}};
}

Task<HelperOutcome> insert(const GoogleHelperServices& services, json arguments) {
  std::vector<std::string> required;
  for (const char* name : {"summary", "start", "end"}) {
    std::optional<std::string> value = text_argument(arguments, name);
    if (!value) co_return fail(missing_parameter(name));
    required.push_back(std::move(*value));
  }
  const std::string& summary = required[0];
  const std::string& start = required[1];
  const std::string& end = required[2];
  std::optional<std::string> description = text_argument(arguments, "description");
  std::optional<std::string> location = text_argument(arguments, "location");
  const json* given_attendees = arguments.is_object() && arguments.contains("attendees") ? &arguments["attendees"] : nullptr;
  const bool meet = arguments.is_object() && arguments.contains("meet") && arguments["meet"].is_boolean() &&
                    arguments["meet"].get<bool>();

  json event{{"summary", summary}, {"start", json{{"dateTime", start}}}, {"end", json{{"dateTime", end}}}};
  if (description) event["description"] = *description;
  if (location) event["location"] = *location;
  std::vector<std::string> addresses;
  if (given_attendees != nullptr && given_attendees->is_array()) {
    json attendees = json::array();
    for (const json& attendee : *given_attendees) {
      if (!attendee.is_string()) continue;
      addresses.push_back(attendee.get<std::string>());
      attendees.push_back(json{{"email", addresses.back()}});
    }
    event["attendees"] = std::move(attendees);
  }
  json params{{"calendarId", text_argument(arguments, "calendar_id").value_or("primary")}};
  if (meet) {
    event["conferenceData"] = json{
        {"createRequest",
         json{{"requestId", meet_request_id(summary, start, end, description, location, std::move(addresses))},
              {"conferenceSolutionKey", json{{"type", "hangoutsMeet"}}}}}};
    params["conferenceDataVersion"] = 1;
  }
  json arguments_of_insert{{"params", std::move(params)}, {"json", std::move(event)}};
  co_return co_await call_calendar(services.call_google_method, "events", "insert", std::move(arguments_of_insert));
}

}  // namespace

std::optional<std::pair<std::string, std::string>> read_calendar_list_entry(const json& item) {
  if (!item.is_object()) return std::nullopt;
  auto id = item.find("id");
  if (id == item.end() || !id->is_string()) return std::nullopt;
  std::string id_text = id->get<std::string>();
  auto summary = item.find("summary");
  std::string summary_text = summary != item.end() && summary->is_string() ? summary->get<std::string>() : id_text;
  return std::pair{std::move(id_text), std::move(summary_text)};
}

json agenda_record(const json& event, const std::string& calendar_name) {
  return json{{"start", event_time(event, "start")},
              {"end", event_time(event, "end")},
              {"summary", text_argument(event, "summary").value_or("(No title)")},
              {"calendar", calendar_name},
              {"location", text_argument(event, "location").value_or("")}};
}

std::string utc_timestamp_text(std::uint64_t seconds) {
  const std::uint64_t of_day = seconds % kSecondsPerDay;
  // Days to a civil date (proleptic Gregorian), counted from 0000-03-01 so that leap days fall last.
  const std::uint64_t z = seconds / kSecondsPerDay + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t day_of_era = z - era * 146097;
  const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t shifted_month = (5 * day_of_year + 2) / 153;
  const std::uint64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const std::uint64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const std::uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ", static_cast<unsigned long long>(year),
                static_cast<unsigned long long>(month), static_cast<unsigned long long>(day),
                static_cast<unsigned long long>(of_day / 3600), static_cast<unsigned long long>(of_day / 60 % 60),
                static_cast<unsigned long long>(of_day % 60));
  return text;
}

std::string meet_request_id(const std::string& summary, const std::string& start, const std::string& end,
                            const std::optional<std::string>& description, const std::optional<std::string>& location,
                            std::vector<std::string> attendees) {
  std::sort(attendees.begin(), attendees.end());
  // json keeps its members in byte order, and its compact form escapes exactly what JSON requires.
  const json fingerprint{{"attendees", std::move(attendees)},
                         {"description", description ? json(*description) : json(nullptr)},
                         {"end", end},
                         {"location", location ? json(*location) : json(nullptr)},
                         {"start", start},
                         {"summary", summary},
                         {"v", 1}};
  const std::string text = fingerprint.dump(-1, ' ', false, json::error_handler_t::replace);
  const Sha256Digest digest = sha256(byte_view(text));
  return hex_encode(ByteView(digest.data(), 16));
}

std::vector<GoogleHelperOperation> calendar_helper_operations() {
  return {
      {"calendar.+agenda", "Show upcoming events across calendars.",
       helper_input_schema({{"days", "integer"}, {"calendar_id", "string"}}), agenda},
      {"calendar.+insert", "Create a new calendar event with optional attendees and Meet link.",
       helper_input_schema({{"calendar_id", "string"},
                            {"summary", "string"},
                            {"start", "string"},
                            {"end", "string"},
                            {"description", "string"},
                            {"location", "string"},
                            {"attendees", "array"},
                            {"meet", "boolean"}},
                           {"summary", "start", "end"}),
       insert},
  };
}

Task<std::optional<HelperOutcome>> run_calendar_helper(const GoogleHelperServices& services, std::string name,
                                                       json arguments) {
  co_return co_await run_helper_operation(calendar_helper_operations(), services, name, std::move(arguments));
}

}  // namespace tavrin::integrations::google
