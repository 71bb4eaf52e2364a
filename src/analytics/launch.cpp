// The launch's facts: its classification against the version launched before, the kernel's release and
// where the analytics client is sent.
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "analytics/analytics.hpp"

namespace tavrin::analytics {
namespace {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
};

std::optional<std::uint64_t> read_number(std::string_view& text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // No leading zeros and at most 18 digits, so that the value fits.
  if (digits == 0 || digits > 18 || (digits > 1 && text[0] == '0')) return std::nullopt;
  const std::uint64_t value = std::stoull(std::string(text.substr(0, digits)));
  text.remove_prefix(digits);
  return value;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  auto major = read_number(text);
  if (!major || !text.starts_with('.')) return std::nullopt;
  text.remove_prefix(1);
  auto minor = read_number(text);
  if (!minor || !text.starts_with('.')) return std::nullopt;
  text.remove_prefix(1);
  auto patch = read_number(text);
  if (!patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  const std::size_t plus = text.find('+');
  std::string_view build = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
  text = text.substr(0, plus);
  if (text.starts_with('-')) {
    version.pre_release = std::string(text.substr(1));
    if (version.pre_release.empty()) return std::nullopt;
  } else if (!text.empty()) {
    return std::nullopt;
  }
  if (plus != std::string_view::npos && build.empty()) return std::nullopt;
  return version;
}

// Pre-release identifiers compare numerically when both are numbers, a number before text.
int compare_pre_release(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    const std::string_view left = a.substr(0, a.find('.'));
    const std::string_view right = b.substr(0, b.find('.'));
    const bool left_number = !left.empty() && std::ranges::all_of(left, [](unsigned char c) { return std::isdigit(c); });
    const bool right_number = !right.empty() && std::ranges::all_of(right, [](unsigned char c) { return std::isdigit(c); });
    int order = 0;
    if (left_number && right_number) {
      order = left.size() != right.size() ? (left.size() < right.size() ? -1 : 1) : left.compare(right);
    } else if (left_number != right_number) {
      order = left_number ? -1 : 1;
    } else {
      order = left.compare(right);
    }
    if (order != 0) return order < 0 ? -1 : 1;
    const bool left_more = left.size() < a.size();
    const bool right_more = right.size() < b.size();
    if (!left_more || !right_more) return left_more == right_more ? 0 : (left_more ? 1 : -1);
    a.remove_prefix(left.size() + 1);
    b.remove_prefix(right.size() + 1);
  }
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  const auto left = std::tie(a.major, a.minor, a.patch);
  const auto right = std::tie(b.major, b.minor, b.patch);
  if (left != right) return left < right ? -1 : 1;
  return compare_pre_release(a.pre_release, b.pre_release);
}

std::string environment_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::move(fallback);
}

}  // namespace

AnalyticsEndpoint analytics_endpoint() {
  return {.project_key = environment_or("TAVRIN_POSTHOG_PROJECT_KEY", TAVRIN_POSTHOG_PROJECT_KEY),
          .host = environment_or("TAVRIN_POSTHOG_HOST", TAVRIN_POSTHOG_HOST)};
}

std::string os_version_text() {
  utsname info{};
  if (uname(&info) != 0) return "unknown";
  std::string_view release(info.release);
  std::vector<std::string> numbers;
  while (numbers.size() < 3) {
    std::size_t digits = 0;
    while (digits < release.size() && std::isdigit(static_cast<unsigned char>(release[digits]))) ++digits;
    if (digits == 0) break;
    numbers.emplace_back(release.substr(0, digits));
    release.remove_prefix(digits);
    if (!release.starts_with('.')) break;
    release.remove_prefix(1);
  }
  if (numbers.empty()) return "unknown";
  while (numbers.size() < 3) numbers.emplace_back("0");
  return numbers[0] + "." + numbers[1] + "." + numbers[2];
}

std::string take_update_launch(PersistedAnalytics& record, std::string_view version) {
  std::optional<std::string> previous = std::exchange(record.last_launched_version, std::string(version));
  const auto current = parse_semantic_version(version);
  const auto before = previous ? parse_semantic_version(*previous) : std::nullopt;
  if (current && before) {
    const int order = compare_versions(*current, *before);
    return order > 0 ? "upgraded" : (order < 0 ? "downgraded" : "same_version");
  }
  return record.first_open_sent ? "first_observed_existing" : "first_observed";
}

}  // namespace tavrin::analytics
