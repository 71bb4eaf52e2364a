#include "memory/recall/export_request.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/control_characters.hpp"
#include "core/time.hpp"

namespace tavrin::memory::recall {

namespace {

constexpr std::array<std::string_view, 6> kPresetNames = {"view", "today", "week", "month", "all", "custom"};
constexpr std::int32_t kMaxOffsetMinutes = 1080;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

Result<const nlohmann::json*> field(const nlohmann::json& object, const char* key, bool required) {
  auto it = object.find(key);
  if (it == object.end() || (!required && it->is_null())) {
    if (required) return fail(fmt::format("missing field `{}`", key));
    return nullptr;
  }
  return &*it;
}

Result<std::int64_t> read_instant(const nlohmann::json& value, const char* key) {
  if (!value.is_string()) return fail(fmt::format("invalid type for `{}`, expected an RFC 3339 date-time", key));
  Result<std::int64_t> parsed = parse_rfc3339_ns(value.get_ref<const std::string&>());
  if (!parsed) return fail(fmt::format("`{}`: {}", key, parsed.error().message()));
  return *parsed;
}

Result<std::int32_t> read_offset(const nlohmann::json& value, const char* key) {
  if (!value.is_number_integer()) return fail(fmt::format("invalid type for `{}`, expected i32", key));
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int32_t>::max()}) {
    return fail(fmt::format("invalid value for `{}`, expected i32", key));
  }
  const auto number = value.get<std::int64_t>();
  if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
    return fail(fmt::format("invalid value for `{}`, expected i32", key));
  }
  return static_cast<std::int32_t>(number);
}

bool offset_in_range(std::int32_t minutes) { return minutes >= -kMaxOffsetMinutes && minutes <= kMaxOffsetMinutes; }

}  // namespace

Result<ExportRequest> read_export_request(const nlohmann::json& value) {
  if (!value.is_object()) return fail("invalid type: expected struct Request");
  ExportRequest request;
  TAVRIN_ASSIGN_OR_RETURN(const nlohmann::json* preset, field(value, "preset", true));
  if (!preset->is_string()) return fail("invalid type for `preset`, expected a string");
  const auto& name = preset->get_ref<const std::string&>();
  std::size_t index = 0;
  while (index < kPresetNames.size() && kPresetNames[index] != name) ++index;
  if (index == kPresetNames.size()) {
    return fail(fmt::format("unknown variant `{}`, expected one of `view`, `today`, `week`, `month`, `all`, `custom`", name));
  }
  request.preset = static_cast<ExportPreset>(index);
  TAVRIN_ASSIGN_OR_RETURN(const nlohmann::json* start, field(value, "start", false));
  if (start) {
    TAVRIN_ASSIGN_OR_RETURN(request.start_ns, read_instant(*start, "start"));
  }
  TAVRIN_ASSIGN_OR_RETURN(const nlohmann::json* end, field(value, "end", true));
  TAVRIN_ASSIGN_OR_RETURN(request.end_ns, read_instant(*end, "end"));
  TAVRIN_ASSIGN_OR_RETURN(const nlohmann::json* cutoff, field(value, "cutoff", true));
  TAVRIN_ASSIGN_OR_RETURN(request.cutoff_ns, read_instant(*cutoff, "cutoff"));
  TAVRIN_ASSIGN_OR_RETURN(const nlohmann::json* zone, field(value, "timeZone", true));
  if (!zone->is_string()) return fail("invalid type for `timeZone`, expected a string");
  request.time_zone = zone->get<std::string>();
  TAVRIN_ASSIGN_OR_RETURN(const nlohmann::json* start_offset, field(value, "startOffsetMinutes", false));
  if (start_offset) {
    TAVRIN_ASSIGN_OR_RETURN(request.start_offset_minutes, read_offset(*start_offset, "startOffsetMinutes"));
  }
  TAVRIN_ASSIGN_OR_RETURN(const nlohmann::json* end_offset, field(value, "endOffsetMinutes", true));
  TAVRIN_ASSIGN_OR_RETURN(request.end_offset_minutes, read_offset(*end_offset, "endOffsetMinutes"));
  return request;
}

Result<ExportInterval> validate_export_request(const ExportRequest& request, std::int64_t now_ns) {
  const bool valid = request.cutoff_ns <= now_ns + 2 * kNsPerSecond && request.end_ns <= request.cutoff_ns &&
                     request.start_ns.has_value() == (request.preset != ExportPreset::all) &&
                     (!request.start_ns || *request.start_ns < request.end_ns) &&
                     request.start_offset_minutes.has_value() == request.start_ns.has_value() &&
                     (!request.start_offset_minutes || offset_in_range(*request.start_offset_minutes)) &&
                     offset_in_range(request.end_offset_minutes) && !request.time_zone.empty() &&
                     request.time_zone.size() <= 128 && !has_control_character(request.time_zone);
  if (!valid) return fail(std::string(kInvalidExportPeriodText));
  return ExportInterval{.start_ns = request.start_ns, .end_ns = request.end_ns};
}

Result<std::string> format_export_time(std::int64_t epoch_ns, std::string_view format, std::int32_t offset_minutes) {
  if (!offset_in_range(offset_minutes)) return fail("Invalid time-zone offset.");
  // "YYYY-MM-DDTHH:MM:SSZ" of the local wall clock.
  const std::string local = format_rfc3339_ns(epoch_ns + std::int64_t{offset_minutes} * 60 * kNsPerSecond, 0);
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    switch (format[++i]) {
      case 'Y': out += local.substr(0, 4); break;
      case 'm': out += local.substr(5, 2); break;
      case 'd': out += local.substr(8, 2); break;
      case 'H': out += local.substr(11, 2); break;
      case 'M': out += local.substr(14, 2); break;
      case 'z': {
        const std::int32_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
        out += fmt::format("{}{:02}{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
        break;
      }
      default: out += '%'; out += format[i];
    }
  }
  return out;
}

std::string export_file_name(const ExportRequest& request) {
  const std::string_view format = request.preset == ExportPreset::custom ? "%Y-%m-%d_%H%M%z" : "%Y-%m-%d";
  std::string start = "all";
  if (request.start_ns && request.start_offset_minutes) {
    start = format_export_time(*request.start_ns, format, *request.start_offset_minutes).value_or("all");
  }
  const std::string end = format_export_time(request.end_ns, format, request.end_offset_minutes).value_or("");
  return "Time-Machine_" + start + "_to_" + end + ".zip";
}

std::string export_time_text(std::int64_t epoch_ns) {
  const int digits = shortest_fraction_digits(epoch_ns);
  return format_rfc3339_ns(epoch_ns, digits);
}

nlohmann::json export_request_value(const ExportRequest& request) {
  nlohmann::json value = nlohmann::json::object();
  value["cutoff"] = export_time_text(request.cutoff_ns);
  value["end"] = export_time_text(request.end_ns);
  value["endOffsetMinutes"] = request.end_offset_minutes;
  value["preset"] = std::string(kPresetNames[static_cast<std::size_t>(request.preset)]);
  value["start"] = request.start_ns ? nlohmann::json(export_time_text(*request.start_ns)) : nlohmann::json(nullptr);
  value["startOffsetMinutes"] =
      request.start_offset_minutes ? nlohmann::json(*request.start_offset_minutes) : nlohmann::json(nullptr);
  value["timeZone"] = request.time_zone;
  return value;
}

}  // namespace tavrin::memory::recall
