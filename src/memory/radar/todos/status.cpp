#include "memory/radar/todos/status.hpp"

#include <charconv>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavrin::memory::radar::todos {
namespace {

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// "%Y-%m-%d" naming a day of the calendar ("2027-02-30" does not).
bool is_date_text(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const auto digits = [&](std::size_t at, std::size_t n) {
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const std::chrono::year_month_day day{std::chrono::year(digits(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(digits(5, 2))),
                                        std::chrono::day(static_cast<unsigned>(digits(8, 2)))};
  return day.ok();
}

}  // namespace

std::optional<PendingCounts> parse_pending_counts(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  std::optional<std::uint64_t> threads, events;
  if (parsed->is_object()) {
    if (!parsed->contains("threads") || !parsed->contains("events")) return std::nullopt;
    threads = unsigned_member((*parsed)["threads"]);
    events = unsigned_member((*parsed)["events"]);
  } else if (parsed->is_array() && parsed->size() == 2) {
    threads = unsigned_member((*parsed)[0]);
    events = unsigned_member((*parsed)[1]);
  }
  if (!threads || !events) return std::nullopt;
  return PendingCounts{*threads, *events};
}

std::optional<std::int64_t> parse_stored_millis(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::int64_t radar_day_end(const infra::bridge::TimeSource& time, std::int64_t now_ms) {
  const infra::bridge::LocalDate tomorrow = infra::bridge::add_days(infra::bridge::local_date_of(time, now_ms), 1);
  return infra::bridge::local_midnight(time, tomorrow).value_or(now_ms + 86'400'000);
}

Result<std::int64_t> count_due_external_tasks(const nlohmann::json& saved, std::string_view today) {
  if (!saved.is_array()) return std::unexpected(Error("Invalid saved tasks"));
  std::int64_t due = 0;
  for (const nlohmann::json& task : saved) {
    if (!task.is_object()) continue;
    auto status = task.find("status");
    auto date = task.find("dueDate");
    if (status == task.end() || *status != "accepted" || date == task.end() || !date->is_string()) continue;
    std::string_view text = date->get_ref<const std::string&>();
    if (text.size() < 10 || !is_date_text(text.substr(0, 10))) continue;
    if (text.substr(0, 10) <= today) ++due;
  }
  return due;
}

}  // namespace tavrin::memory::radar::todos
