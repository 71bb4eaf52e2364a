// The launch's facts: its classification against the version launched before, the kernel's release and
// where the analytics client is sent.
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>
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
  std::string build;
};

bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c); });
}

std::optional<std::uint64_t> read_number(std::string_view& text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || (digits > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  text.remove_prefix(digits);
  return value;
}

// Dot-separated identifiers of ASCII letters, digits and hyphens, none empty; a numeric pre-release
// identifier has no leading zero.
bool valid_identifiers(std::string_view text, bool pre_release) {
  if (text.empty()) return false;
  while (true) {
    const std::string_view part = text.substr(0, text.find('.'));
    if (part.empty()) return false;
    for (unsigned char c : part) {
      if (!std::isalnum(c) && c != '-') return false;
    }
    if (pre_release && part.size() > 1 && part[0] == '0' && all_digits(part)) return false;
    if (part.size() == text.size()) return true;
    text.remove_prefix(part.size() + 1);
  }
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
  if (plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (text.starts_with('-')) {
    version.pre_release = std::string(text.substr(1));
    if (!valid_identifiers(version.pre_release, true)) return std::nullopt;
  } else if (!text.empty()) {
    return std::nullopt;
  }
  return version;
}

// Identifier by identifier: numbers by value (then the one written with more leading zeros after), a
// number before text, text in ASCII order; when one list is a prefix of the other, the shorter first.
int compare_identifiers(std::string_view a, std::string_view b) {
  while (true) {
    const std::string_view left = a.substr(0, a.find('.'));
    const std::string_view right = b.substr(0, b.find('.'));
    const bool left_number = all_digits(left);
    const bool right_number = all_digits(right);
    int order = 0;
    if (left_number && right_number) {
      const std::string_view left_value = left.substr(std::min(left.find_first_not_of('0'), left.size()));
      const std::string_view right_value = right.substr(std::min(right.find_first_not_of('0'), right.size()));
      order = left_value.size() != right_value.size() ? (left_value.size() < right_value.size() ? -1 : 1)
                                                      : left_value.compare(right_value);
      if (order == 0 && left.size() != right.size()) order = left.size() < right.size() ? -1 : 1;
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

// Major, minor and patch; then a release after its pre-releases; then build metadata, none first.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  const auto left = std::tie(a.major, a.minor, a.patch);
  const auto right = std::tie(b.major, b.minor, b.patch);
  if (left != right) return left < right ? -1 : 1;
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  if (!a.pre_release.empty()) {
    if (const int order = compare_identifiers(a.pre_release, b.pre_release); order != 0) return order;
  }
  if (a.build.empty() || b.build.empty()) return a.build.empty() == b.build.empty() ? 0 : (a.build.empty() ? -1 : 1);
  return compare_identifiers(a.build, b.build);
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
  if (uname(&info) != 0) return "Unknown";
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
  if (numbers.empty()) return "Unknown";
  while (numbers.size() < 3) numbers.emplace_back("0");
  return numbers[0] + "." + numbers[1] + "." + numbers[2];
}

std::string update_launch_category(PersistedAnalytics& record, std::string_view version) {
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
