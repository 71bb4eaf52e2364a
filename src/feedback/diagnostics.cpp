#include "feedback/diagnostics.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "feedback/components.hpp"
#include "feedback/recent_logs.hpp"
#include "status/groups.hpp"
#include "status/runners.hpp"

namespace tavrin::feedback {
namespace {

constexpr TimingMember<FeedbackTimings> kTimingMembers[] = {
    {"feedback_status_ms", &FeedbackTimings::status_limit},
    {"feedback_recent_logs_ms", &FeedbackTimings::recent_logs_limit},
    {"feedback_os_version_ms", &FeedbackTimings::os_version_limit},
    {"feedback_log_row_ms", &FeedbackTimings::log_row_limit},
    {"feedback_submission_ms", &FeedbackTimings::submission_limit},
};

std::size_t entry_size(const FeedbackError& error) { return error.source.size() + error.message.size(); }

// The first number of a release text and what follows it, e.g. "6" and ".1.0-18-amd64".
std::optional<unsigned> leading_number(std::string_view& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

Task<bool> ended(Task<void> task) {
  co_await std::move(task);
  co_return true;
}

// A probe's answer with the moment it came: one that came after its own limit is late, however long the
// other probes kept the collection waiting.
template <class T>
struct Timed {
  T value{};
  MonotonicTime at{};
};

template <class T>
Task<Timed<T>> timed(Task<T> task, std::shared_ptr<const Clock> clock) {
  Timed<T> out;
  out.value = co_await std::move(task);
  out.at = clock->monotonic_now();
  co_return out;
}

template <class T>
std::optional<T> in_time(std::optional<Timed<T>> answer, MonotonicTime deadline) {
  if (!answer || answer->at > deadline) return std::nullopt;
  return std::move(answer->value);
}

enum class Probe { status, logs, os_version };

}  // namespace

FeedbackTimings feedback_timings(const TimingOverrides& overrides) {
  return overrides.shortened<FeedbackTimings>(kTimingMembers);
}

bool is_feedback_timing(std::string_view member) { return lists_timing(kTimingMembers, member); }

std::vector<FeedbackComponent> collect_feedback_components(const std::vector<status::StatusGroup>& groups) {
  return feedback_component_entries(groups, status::feature_group_component_ids());
}

void enforce_diagnostics_limits(FeedbackDiagnostics& diagnostics) {
  if (diagnostics.components.size() > kMaxComponents) {
    diagnostics.components.resize(kMaxComponents);
    diagnostics.truncated = true;
  }
  std::vector<FeedbackError> chat;
  std::vector<FeedbackError> other;
  for (auto& error : diagnostics.recent_errors) {
    (error.source.size() >= 5 && error.source.starts_with("chat/") ? chat : other).push_back(std::move(error));
  }
  std::size_t count = 0;
  std::size_t bytes = 0;
  auto fits = [&](const FeedbackError& error) {
    if (count < kMaxRecentErrors && bytes + entry_size(error) <= kMaxRecentErrorBytes) {
      ++count;
      bytes += entry_size(error);
      return true;
    }
    diagnostics.truncated = true;
    return false;
  };
  std::vector<FeedbackError> kept;
  for (auto& error : chat) {
    if (fits(error)) kept.push_back(std::move(error));
  }
  std::vector<FeedbackError> kept_other;
  for (auto it = other.rbegin(); it != other.rend(); ++it) {
    if (fits(*it)) kept_other.push_back(std::move(*it));
  }
  std::reverse(kept_other.begin(), kept_other.end());
  for (auto& error : kept_other) kept.push_back(std::move(error));
  diagnostics.recent_errors = std::move(kept);
}

Task<FeedbackDiagnostics> collect_feedback_diagnostics(DiagnosticsServices services) {
  FeedbackDiagnostics diagnostics{.app_version = services.app_version,
                                  .os = services.os,
                                  .os_version = "unknown",
                                  .architecture = services.architecture,
                                  .components = {},
                                  .recent_errors = {},
                                  .collection_errors = {},
                                  .truncated = false};
  Result<std::filesystem::path> profile =
      services.profile_folder ? services.profile_folder() : fail("Account has not been initialized");
  const Clock& clock = *services.clock;
  const auto start = clock.monotonic_now();

  // Each probe runs on its own, on the caller's pool; a probe past its limit is not waited for, and what it
  // finds later is dropped.
  const Executor probes = pool_executor(co_await boost::asio::this_coro::executor);
  auto status_probe = status::start_probe(probes, timed(services.status_report(), services.clock), services.clock);
  auto findings = std::make_shared<RecentLogFindings>();
  RecentLogOptions log_options{.clock = services.clock, .row_limit = services.timings.log_row_limit};
  auto logs_probe = status::start_probe(
      probes, timed(ended(collect_recent_log_errors(std::move(profile), findings, log_options)), services.clock),
      services.clock);
  auto version_work = services.os_version;
  auto os_probe = status::start_probe(probes, timed(run_blocking(std::move(version_work)), services.clock), services.clock);

  // Judged in the order their limits fall, so that each is looked at when its own limit passes: the
  // recent-log probe stops where it was then.
  std::vector<std::pair<MonotonicTime, Probe>> order;
  order.emplace_back(start + services.timings.status_limit, Probe::status);
  order.emplace_back(start + services.timings.recent_logs_limit, Probe::logs);
  order.emplace_back(start + services.timings.os_version_limit, Probe::os_version);
  std::ranges::stable_sort(order, {}, &std::pair<MonotonicTime, Probe>::first);
  std::optional<std::optional<std::vector<status::StatusGroup>>> groups;
  std::optional<bool> logs_done;
  std::optional<std::optional<std::string>> version;
  for (const auto& [deadline, probe] : order) {
    if (probe == Probe::status) {
      // A builder that threw ended without a report: it did not run out of time.
      auto no_report = [deadline](std::string) {
        return Timed<std::optional<std::vector<status::StatusGroup>>>{.value = std::nullopt, .at = deadline};
      };
      groups = in_time(co_await status::finish_probe_or(std::move(status_probe), deadline, clock, no_report),
                       deadline);
    } else if (probe == Probe::logs) {
      // A log probe that threw ended too, with the logs unread. Named before the co_await: GCC 12 destroys
      // a lambda temporary of a co_await expression twice, which with this shared_ptr freed the findings.
      auto logs_unread = [deadline, findings](std::string) {
        findings->add_code("recent_logs_unavailable");
        return Timed<bool>{.value = true, .at = deadline};
      };
      logs_done = in_time(co_await status::finish_probe_or(std::move(logs_probe), deadline, clock, logs_unread),
                          deadline);
      findings->abandon_into(diagnostics);
    } else {
      version = in_time(co_await status::finish_probe(std::move(os_probe), deadline, clock), deadline);
    }
  }

  if (!groups) {
    diagnostics.collection_errors.push_back("component_status_timed_out");
  } else if (!*groups) {
    diagnostics.collection_errors.push_back("component_status_unavailable");
  } else {
    diagnostics.components = collect_feedback_components(**groups);
  }
  if (!logs_done) diagnostics.collection_errors.push_back("recent_logs_timed_out");
  if (version && *version) {
    diagnostics.os_version = std::move(**version);
  } else {
    diagnostics.collection_errors.push_back("os_version_unavailable");
  }
  enforce_diagnostics_limits(diagnostics);
  co_return diagnostics;
}

std::string system_architecture() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return names.machine;
}

std::optional<std::string> system_os_version() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::nullopt;
  std::string_view release = names.release;
  unsigned parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (!release.starts_with('.')) break;
      release.remove_prefix(1);
    }
    auto number = leading_number(release);
    if (!number) {
      if (i == 0) return std::string("Unknown");
      break;
    }
    parts[i] = *number;
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

}  // namespace tavrin::feedback
