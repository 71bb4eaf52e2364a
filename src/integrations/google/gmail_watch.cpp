#include "integrations/google/gmail_watch.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "integrations/google/gmail.hpp"

namespace tavrin::integrations::google {

using nlohmann::json;

GmailWatchSettings gmail_watch_settings(const json& arguments) {
  GmailWatchSettings settings;
  settings.poll_interval_secs = std::max<std::uint64_t>(count_argument(arguments, "poll_interval_secs").value_or(5), 1);
  settings.timeout_secs =
      std::max(count_argument(arguments, "timeout_secs").value_or(30), settings.poll_interval_secs);
  settings.page_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(count_argument(arguments, "max_results").value_or(10), 50));
  settings.query = text_argument(arguments, "query");
  settings.label_ids = text_argument(arguments, "label_ids");
  return settings;
}

std::chrono::steady_clock::duration saturating_seconds(std::uint64_t seconds) {
  using Duration = std::chrono::steady_clock::duration;
  constexpr auto kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  if (seconds >= static_cast<std::uint64_t>(kMaxSeconds)) return Duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

Task<HelperOutcome> run_gmail_watch(const GoogleHelperServices& services, json arguments) {
  const GmailWatchSettings settings = gmail_watch_settings(arguments);
  auto list = [&]() {
    return list_gmail_message_ids(services.call_google_method, settings.query, settings.page_size, settings.label_ids);
  };
  auto baseline = co_await list();
  if (!baseline) co_return fail(baseline.error());
  std::unordered_set<std::string> seen(baseline->begin(), baseline->end());
  const MonotonicTime start = services.clock->monotonic_now();
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(services.clock->monotonic_now() - start);
    if (elapsed.count() >= 0 && static_cast<std::uint64_t>(elapsed.count()) >= settings.timeout_secs)
      co_return json{{"count", 0}, {"messages", json::array()}, {"timedOut", true}};
    co_await services.wait(saturating_seconds(settings.poll_interval_secs));
    auto polled = co_await list();
    if (!polled) co_return fail(polled.error());
    std::vector<std::string> fresh;
    for (std::string& id : *polled) {
      if (seen.insert(id).second) fresh.push_back(std::move(id));
    }
    if (fresh.empty()) continue;
    json messages = json::array();
    for (std::string& id : fresh) {
      // A message gone before its summary is read is left out.
      auto summary = co_await fetch_gmail_message_summary(services.call_google_method, std::move(id));
      if (summary) messages.push_back(std::move(*summary));
    }
    co_return json{{"count", messages.size()}, {"messages", std::move(messages)}, {"timedOut", false}};
  }
}

}  // namespace tavrin::integrations::google
