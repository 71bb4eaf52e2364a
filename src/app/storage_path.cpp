#include "app/storage_path.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace tavrin::app {
namespace {

constexpr std::string_view kNonportableCharacters = "\"*:<>?\\|";

// Below 32, 127, and the C1 controls U+0080 to U+009F (encoded C2 80 to C2 9F).
bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 32 || byte == 127) return true;
    if (byte == 0xC2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_reserved_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
    return true;
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  std::string_view suffix = std::string_view(stem).substr(3);
  if (suffix.size() == 1 && suffix[0] >= '1' && suffix[0] <= '9') return true;
  // Superscript one, two and three.
  constexpr std::array<std::string_view, 3> kSuperscripts = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
  return std::find(kSuperscripts.begin(), kSuperscripts.end(), suffix) != kSuperscripts.end();
}

Status check_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..")
    return fail("path must contain nonempty relative components", "invalid_input");
  if (name.back() == ' ' || name.back() == '.' || has_control_character(name) ||
      name.find_first_of(kNonportableCharacters) != std::string_view::npos)
    return fail("path contains a nonportable filename", "invalid_input");
  if (is_reserved_device_name(name)) return fail("path contains a reserved device name", "invalid_input");
  return {};
}

}  // namespace

Status check_portable_relative_path(std::string_view relative) {
  std::size_t start = 0;
  while (true) {
    std::size_t slash = relative.find('/', start);
    TAVRIN_RETURN_IF_ERROR(check_component(relative.substr(start, slash - start)));
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

}  // namespace tavrin::app
