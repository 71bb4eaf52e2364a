// The period a Time machine export (or its preview) covers, as the export dialog asks for it: the request
// record read from the command's `range`, its check against the clock, the archive's default file name and
// the request as the manifest carries it.
//
//   TAVRIN_ASSIGN_OR_RETURN(ExportRequest request, read_export_request(args.at("range")));
//   TAVRIN_ASSIGN_OR_RETURN(ExportInterval interval, validate_export_request(request, now_epoch_ns()));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::memory::recall {

enum class ExportPreset { view, today, week, month, all, custom };

struct ExportRequest {
  ExportPreset preset = ExportPreset::all;
  std::optional<std::int64_t> start_ns;  // UTC
  std::int64_t end_ns = 0;
  std::int64_t cutoff_ns = 0;
  std::string time_zone;
  std::optional<std::int32_t> start_offset_minutes;
  std::int32_t end_offset_minutes = 0;
};

// End exclusive, start inclusive (none: from the first record), UTC nanoseconds.
struct ExportInterval {
  std::optional<std::int64_t> start_ns;
  std::int64_t end_ns = 0;
};

inline constexpr std::string_view kInvalidExportPeriodText = "Choose a valid export period.";

// The reader's own messages for a malformed record ("missing field `end`", "unknown variant ...").
[[nodiscard]] Result<ExportRequest> read_export_request(const nlohmann::json& value);
[[nodiscard]] Result<ExportInterval> validate_export_request(const ExportRequest& request, std::int64_t now_ns);
// "Time-Machine_<start>_to_<end>.zip"; for a validated request.
std::string export_file_name(const ExportRequest& request);
// strftime-like: %Y %m %d %H %M %z only. "Invalid time-zone offset." beyond ±18 hours.
[[nodiscard]] Result<std::string> format_export_time(std::int64_t epoch_ns, std::string_view format,
                                                     std::int32_t offset_minutes);
// The seven keys, sorted, times in UTC with "Z".
nlohmann::json export_request_value(const ExportRequest& request);

// An instant as the archive writes it: UTC, "Z", a fraction only when not zero (3, 6 or 9 digits).
std::string export_time_text(std::int64_t epoch_ns);

}  // namespace tavrin::memory::recall
