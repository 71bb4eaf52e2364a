#include "memory/radar/extraction/local_zone.hpp"

#include <chrono>

#include <date/tz.h>

namespace tavrin::memory::radar::extraction {
namespace {

using std::chrono::milliseconds;

std::chrono::sys_time<milliseconds> sys_ms(std::int64_t ms) { return std::chrono::sys_time<milliseconds>{milliseconds{ms}}; }

}  // namespace

LocalZone LocalZone::current() {
  try {
    return LocalZone(date::current_zone());
  } catch (const std::exception&) {
    return LocalZone(date::locate_zone("UTC"));
  }
}

Result<LocalZone> LocalZone::named(std::string_view name) {
  try {
    return LocalZone(date::locate_zone(std::string(name)));
  } catch (const std::exception&) {
    return std::unexpected(Error("unknown time zone: " + std::string(name)));
  }
}

std::optional<std::int64_t> LocalZone::local_to_utc_ms(std::int64_t local_ms) const {
  const date::local_time<milliseconds> local{milliseconds{local_ms}};
  const date::local_info info = zone_->get_info(date::floor<std::chrono::seconds>(local));
  if (info.result == date::local_info::nonexistent) return std::nullopt;
  // Ambiguous: `first` is the earlier showing.
  return (local - info.first.offset).time_since_epoch().count();
}

std::int64_t LocalZone::utc_to_local_ms(std::int64_t utc_ms) const {
  return zone_->to_local(sys_ms(utc_ms)).time_since_epoch().count();
}

int LocalZone::offset_minutes_at(std::int64_t utc_ms) const {
  const date::sys_info info = zone_->get_info(sys_ms(utc_ms));
  return static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(info.offset).count());
}

}  // namespace tavrin::memory::radar::extraction
