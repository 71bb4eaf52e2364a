// Small value helpers of a replay run: which actions leave a side effect, clipping texts for report lines,
// and the tolerant comparison of an entered and a read-back value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/computer_desktop.hpp"

namespace tavrin::cua::replay {

// "type", "click", "attach", "launch", "navigate", "key_press", "clear_document", compared exactly.
bool is_side_effecting_action(std::string_view action_type);

// The text when it has at most `limit` Unicode scalar values, else its first `limit` and "…".
std::string clip_with_ellipsis(std::string_view text, std::size_t limit);

// Equal after folding typography (ocr::normalize_typography) and trimming, one containing the other
// (neither empty), or numbers less than 0.005 apart. Symmetric.
bool values_match(std::string_view expected, std::string_view actual);
// The run's note "clipboard".
std::optional<std::string> clipboard_note(const std::map<std::string, std::string>& notes);

// A page address as a base (before the first "#", trailing "/" dropped, ASCII lower-cased) and its fragment.
std::pair<std::string, std::string> split_page_url(std::string_view url);
// Both parts equal; false when `a` is empty.
bool same_page_url(std::string_view a, std::string_view b);
// Equal bases and different fragments; false when `a` is empty.
bool same_document_url(std::string_view a, std::string_view b);

// The file's bytes when it holds at most `limit` of them; else "file is {} bytes; limit is {} bytes".
// A pipe, socket or device is refused at once.
[[nodiscard]] Result<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t limit);
// The text, ASCII lower-cased, contains "error" or "failed".
bool mentions_failure(std::string_view text);

// The computer-use capability check of the status report: whether this program's own main window can be
// walked on the accessibility bus (at most 200 elements). It never fails: a problem is its one warning.
struct UiAutomationCheck {
  std::vector<std::string> warnings;
  std::uint64_t element_count = 0;
  bool limit_reached = false;
  bool is_admin = false;  // runs as root
};
inline constexpr std::size_t kUiAutomationWalkLimit = 200;
// Blocking.
UiAutomationCheck check_ui_automation(platform::ComputerDesktop& desktop);

}  // namespace tavrin::cua::replay
