#include "analytics/capture_request.hpp"

#include <string_view>

#include <fmt/format.h>

#include "core/json_record.hpp"

namespace tavrin::analytics {
namespace {

using nlohmann::json;

auto type_failure(const json& value, std::string_view expected) {
  return fail(json_invalid_type(nlohmann::ordered_json(value), expected));
}

}  // namespace

Result<CaptureRequest> decode_capture_request(const json& value) {
  if (!value.is_object()) return type_failure(value, "struct CaptureRequest");
  CaptureRequest request;
  // Each key present is checked as it is visited; a missing event is known only once all are read.
  auto event = value.find("event");
  if (event != value.end()) {
    if (!event->is_string()) return type_failure(*event, "a string");
    request.event = event->get<std::string>();
  }
  if (auto at = value.find("occurredAtMs"); at != value.end() && !at->is_null()) {
    if (at->is_number_unsigned() || (at->is_number_integer() && at->get<std::int64_t>() >= 0)) {
      request.occurred_at_ms = at->get<std::uint64_t>();
    } else if (at->is_number_integer()) {
      return fail(fmt::format("invalid value: integer `{}`, expected u64", at->dump()));
    } else {
      return type_failure(*at, "u64");
    }
  }
  if (auto run = value.find("onboardingRunId"); run != value.end() && !run->is_null()) {
    if (!run->is_string()) return type_failure(*run, "a string");
    request.onboarding_run_id = run->get<std::string>();
  }
  if (auto properties = value.find("properties"); properties != value.end()) {
    if (!properties->is_object()) return type_failure(*properties, "a map");
    request.properties = *properties;
  }
  if (event == value.end()) return fail(std::string("missing field `event`"));
  return request;
}

}  // namespace tavrin::analytics
