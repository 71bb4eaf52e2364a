#include "core/regex.hpp"

#include <algorithm>

#include <fmt/format.h>

// The 8-bit library: subjects and patterns are UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tavrin {

struct Regex::Compiled {
  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }

  std::string pattern;
  pcre2_code* code = nullptr;
  // Holds the limits; the library only reads it during a match, so all threads share it.
  pcre2_match_context* context = nullptr;
  std::uint32_t group_count = 0;
};

namespace regex_impl {
namespace {

// The library refuses a null pointer even with a zero length.
PCRE2_SPTR8 text_pointer(std::string_view text) {
  static constexpr char kEmpty[] = "";
  return reinterpret_cast<PCRE2_SPTR8>(text.data() ? text.data() : kEmpty);
}

std::string library_message(int code) {
  PCRE2_UCHAR8 buffer[256];
  int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (length < 0) return fmt::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

bool is_utf8_error(int rc) { return rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21; }

// One attempt at `offset`. The groups of a match are read from `data`, which each call owns, so a
// compiled pattern needs no lock.
Result<std::optional<RegexMatch>> attempt(const pcre2_code* code, pcre2_match_context* context, pcre2_match_data* data,
                                          std::string_view subject, std::size_t offset, std::uint32_t options) {
  int rc = pcre2_match(code, text_pointer(subject), subject.size(), offset, options, data, context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) {
    return fail(fmt::format("regular expression match stopped: {}", library_message(rc)),
                std::string(kRegexLimitError));
  }
  if (is_utf8_error(rc)) {
    return fail(fmt::format("invalid UTF-8 at byte {}: {}", pcre2_get_startchar(data), library_message(rc)),
                std::string(kRegexInvalidUtf8Error));
  }
  if (rc < 0) {
    return fail(fmt::format("regular expression match failed: {}", library_message(rc)), std::string(kRegexMatchError));
  }

  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  const std::uint32_t pairs = pcre2_get_ovector_count(data);
  RegexMatch found;
  found.begin = ovector[0];
  found.end = ovector[1];
  found.groups.reserve(pairs);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    PCRE2_SIZE start = ovector[2 * i];
    PCRE2_SIZE end = ovector[2 * i + 1];
    if (start == PCRE2_UNSET || end < start) {
      found.groups.emplace_back(std::nullopt);
    } else {
      found.groups.emplace_back(subject.substr(start, end - start));
    }
  }
  return found;
}

Result<MatchData> new_match_data(const pcre2_code* code) {
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) return fail("regular expression match failed: out of memory", std::string(kRegexMatchError));
  return data;
}

}  // namespace
}  // namespace regex_impl

Result<Regex> Regex::compile(std::string_view pattern, RegexLimits limits) {
  auto compiled = std::make_shared<Compiled>();
  compiled->pattern = std::string(pattern);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  compiled->code = pcre2_compile(regex_impl::text_pointer(pattern), pattern.size(), PCRE2_UTF | PCRE2_UCP, &error_code,
                                 &error_offset, nullptr);
  if (!compiled->code) {
    return fail(Error(fmt::format("{} at offset {}", regex_impl::library_message(error_code), error_offset),
                      std::string(kRegexSyntaxError))
                    .add_context(fmt::format("compile regular expression \"{}\"", pattern)));
  }
  compiled->context = pcre2_match_context_create(nullptr);
  if (!compiled->context) return fail("compile regular expression: out of memory", std::string(kRegexMatchError));
  pcre2_set_match_limit(compiled->context, limits.match_limit);
  pcre2_set_depth_limit(compiled->context, limits.depth_limit);
  pcre2_pattern_info(compiled->code, PCRE2_INFO_CAPTURECOUNT, &compiled->group_count);
  return Regex(std::move(compiled));
}

Result<std::optional<RegexMatch>> Regex::match(std::string_view subject) const {
  TAVRIN_ASSIGN_OR_RETURN(auto data, regex_impl::new_match_data(compiled_->code));
  return regex_impl::attempt(compiled_->code, compiled_->context, data.get(), subject, 0,
                             PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

Result<std::optional<RegexMatch>> Regex::search(std::string_view subject) const {
  TAVRIN_ASSIGN_OR_RETURN(auto data, regex_impl::new_match_data(compiled_->code));
  return regex_impl::attempt(compiled_->code, compiled_->context, data.get(), subject, 0, 0);
}

Result<std::vector<RegexMatch>> Regex::find_all(std::string_view subject) const {
  TAVRIN_ASSIGN_OR_RETURN(auto data, regex_impl::new_match_data(compiled_->code));
  std::vector<RegexMatch> matches;
  std::size_t offset = 0;
  // The subject's UTF-8 is checked by the first attempt only: checking it again at every offset would
  // make the walk quadratic.
  std::uint32_t options = 0;
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(
        auto found, regex_impl::attempt(compiled_->code, compiled_->context, data.get(), subject, offset, options));
    if (!found) {
      // After an empty match, a non-empty one at the same place was tried and failed: move one
      // character on, or the same empty match would be found forever.
      if (!(options & PCRE2_NOTEMPTY_ATSTART) || offset >= subject.size()) break;
      ++offset;
      while (offset < subject.size() && (static_cast<unsigned char>(subject[offset]) & 0xC0) == 0x80) ++offset;
      options = PCRE2_NO_UTF_CHECK;
      continue;
    }
    const bool empty = found->begin == found->end;
    offset = std::max(found->end, offset);
    matches.push_back(std::move(*found));
    options = PCRE2_NO_UTF_CHECK;
    if (empty) options |= PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
  }
  return matches;
}

Result<std::string> Regex::replace_all(std::string_view subject,
                                       const std::function<std::string(const RegexMatch&)>& replacement) const {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<RegexMatch> found, find_all(subject));
  std::string out;
  std::size_t at = 0;
  for (const RegexMatch& match : found) {
    out.append(subject, at, match.begin - at);
    out += replacement(match);
    at = match.end;
  }
  out.append(subject, at);
  return out;
}

const std::string& Regex::pattern() const { return compiled_->pattern; }

std::size_t Regex::group_count() const { return compiled_->group_count; }

}  // namespace tavrin
