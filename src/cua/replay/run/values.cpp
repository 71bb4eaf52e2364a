#include "cua/replay/run/values.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "core/text.hpp"
#include "cua/agent/source_match.hpp"
#include "cua/ax/ax.hpp"
#include "cua/ocr/textnorm.hpp"
#include "cua/tool_error.hpp"

namespace tavrin::cua::replay {

bool is_side_effecting_action(std::string_view action_type) {
  static constexpr std::array<std::string_view, 7> kSideEffecting = {
      "type", "click", "attach", "launch", "navigate", "key_press", "clear_document"};
  for (std::string_view action : kSideEffecting) {
    if (action == action_type) return true;
  }
  return false;
}

std::string clip_with_ellipsis(std::string_view text, std::size_t limit) { return cua::clip_with_ellipsis(text, limit); }

}  // namespace tavrin::cua::replay

namespace tavrin::cua::replay {
namespace {

std::string folded_trimmed(std::string_view text) {
  return std::string(trim_unicode_space(ocr::normalize_typography(text)));
}

bool is_numeric_edge(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The text between its first and last digit, sign or point, read whole as a decimal number.
std::optional<double> numeric_core(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && !is_numeric_edge(text[first])) ++first;
  std::size_t last = text.size();
  while (last > first && !is_numeric_edge(text[last - 1])) --last;
  const std::string core(text.substr(first, last - first));
  if (core.empty()) return std::nullopt;
  // strtod would also take hexadecimal, infinities and leading blanks; only the plain decimal form counts.
  std::size_t pos = 0;
  if (core[pos] == '+' || core[pos] == '-') ++pos;
  std::size_t digits = 0;
  while (pos < core.size() && core[pos] >= '0' && core[pos] <= '9') ++pos, ++digits;
  if (pos < core.size() && core[pos] == '.') {
    ++pos;
    while (pos < core.size() && core[pos] >= '0' && core[pos] <= '9') ++pos, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (pos < core.size() && (core[pos] == 'e' || core[pos] == 'E')) {
    std::size_t exp = pos + 1;
    if (exp < core.size() && (core[exp] == '+' || core[exp] == '-')) ++exp;
    std::size_t exp_digits = 0;
    while (exp < core.size() && core[exp] >= '0' && core[exp] <= '9') ++exp, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
    pos = exp;
  }
  if (pos != core.size()) return std::nullopt;
  return std::strtod(core.c_str(), nullptr);
}

}  // namespace

bool values_match(std::string_view expected, std::string_view actual) {
  const std::string a = folded_trimmed(expected);
  const std::string b = folded_trimmed(actual);
  if (a == b) return true;
  if (!b.empty() && a.find(b) != std::string::npos) return true;
  if (!a.empty() && b.find(a) != std::string::npos) return true;
  const std::optional<double> x = numeric_core(a);
  const std::optional<double> y = numeric_core(b);
  return x && y && std::fabs(*x - *y) < 0.005;
}

std::optional<std::string> clipboard_note(const std::map<std::string, std::string>& notes) {
  const auto it = notes.find("clipboard");
  if (it == notes.end()) return std::nullopt;
  return it->second;
}

Result<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t limit) {
  // Without O_NONBLOCK a named pipe would hold the open (and the replay with it) until a writer came.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(io_failure(std::error_code(errno, std::generic_category()).message()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(io_failure(std::error_code(errno, std::generic_category()).message()));
  // A pipe or a device has no size to hold to the limit, and may never end.
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return fail(io_failure("not a regular file"));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > limit) {
    return fail(io_failure("file is " + std::to_string(size) + " bytes; limit is " + std::to_string(limit) + " bytes"));
  }
  std::string bytes;
  bytes.reserve(size);
  char buffer[65536];
  while (bytes.size() < limit) {
    const std::size_t want = std::min<std::uint64_t>(sizeof buffer, limit - bytes.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(io_failure(std::error_code(errno, std::generic_category()).message()));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::pair<std::string, std::string> split_page_url(std::string_view url) {
  const std::size_t hash = url.find('#');
  std::string base(url.substr(0, hash));
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (char& c : base) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return {std::move(base), hash == std::string_view::npos ? std::string() : std::string(url.substr(hash + 1))};
}

bool same_page_url(std::string_view a, std::string_view b) { return !a.empty() && split_page_url(a) == split_page_url(b); }

bool same_document_url(std::string_view a, std::string_view b) {
  if (a.empty()) return false;
  const auto [base_a, fragment_a] = split_page_url(a);
  const auto [base_b, fragment_b] = split_page_url(b);
  return base_a == base_b && fragment_a != fragment_b;
}

bool mentions_failure(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos;
}

UiAutomationCheck check_ui_automation(platform::ComputerDesktop& desktop) {
  UiAutomationCheck check;
  check.is_admin = ::geteuid() == 0;
  ax::AxService ax(desktop);
  Result<ax::ElementCount> counted = ax.count_main_window_elements(kUiAutomationWalkLimit);
  if (!counted) {
    check.warnings.push_back("UI Automation: " + counted.error().what());
    return check;
  }
  check.element_count = counted->count;
  check.limit_reached = counted->limit_reached;
  return check;
}

}  // namespace tavrin::cua::replay
