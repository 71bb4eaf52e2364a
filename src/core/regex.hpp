// Regular expressions over UTF-8 text: compiled once, with Unicode semantics (\d, \w, \b, \s and (?i)
// follow Unicode properties), and with match and depth limits on every match so that a hostile text
// ends a match with an error instead of a hang.
//
//   static const auto kRating = Regex::compile(R"((?i)rating[:\s]*(\d))");
//   TAVRIN_ASSIGN_OR_RETURN(auto found, kRating->search(reply));
//   if (found) use(found->group(1));
//
// A compiled Regex is immutable and may be used from many threads at once. Matches hold views into the
// subject: keep the subject alive while a match is in use. A subject that is not valid UTF-8 fails the
// call rather than matching around the broken bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin {

struct RegexLimits {
  // Backtracking steps one match attempt may take.
  std::uint32_t match_limit = 1'000'000;
  // Nested backtracking points one match attempt may hold; also bounds its memory.
  std::uint32_t depth_limit = 100'000;
};

struct RegexMatch {
  // Byte offsets of the whole match in the subject.
  std::size_t begin = 0;
  std::size_t end = 0;
  // Group 0 is the whole match; a group that took no part in the match is empty.
  std::vector<std::optional<std::string_view>> groups;

  std::string_view text() const { return *groups.front(); }
  // Empty for a group that did not take part or does not exist.
  std::optional<std::string_view> group(std::size_t index) const {
    return index < groups.size() ? groups[index] : std::nullopt;
  }
};

// Errors carry one of these codes.
inline constexpr std::string_view kRegexSyntaxError = "regex_syntax";
inline constexpr std::string_view kRegexLimitError = "regex_limit";
inline constexpr std::string_view kRegexInvalidUtf8Error = "regex_invalid_utf8";
inline constexpr std::string_view kRegexMatchError = "regex_match";

class Regex {
 public:
  // Fails with the library's message and the byte offset of the fault in the pattern.
  [[nodiscard]] static Result<Regex> compile(std::string_view pattern, RegexLimits limits = {});

  // The whole subject matched, with its groups; nothing when it does not match.
  [[nodiscard]] Result<std::optional<RegexMatch>> match(std::string_view subject) const;
  // The leftmost match anywhere in the subject.
  [[nodiscard]] Result<std::optional<RegexMatch>> search(std::string_view subject) const;
  // Every non-overlapping match, left to right.
  [[nodiscard]] Result<std::vector<RegexMatch>> find_all(std::string_view subject) const;
  // The subject with each of those matches replaced by what `replacement` makes of it; fails as find_all.
  [[nodiscard]] Result<std::string> replace_all(std::string_view subject,
                                                const std::function<std::string(const RegexMatch&)>& replacement) const;

  const std::string& pattern() const;
  // Number of capture groups, not counting group 0.
  std::size_t group_count() const;

 private:
  struct Compiled;
  explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}

  // Shared so that copies are cheap; never changed after compilation.
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace tavrin
