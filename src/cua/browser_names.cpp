#include "cua/browser_names.hpp"

#include <utility>

#include "core/ascii.hpp"

namespace tavrin::cua {

std::optional<std::string> browser_family(std::string_view app) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"safari", "safari"},          {"chrome", "chrome"},         {"google chrome", "chrome"},
      {"google-chrome", "chrome"},   {"chromium", "chromium"},     {"edge", "edge"},
      {"msedge", "edge"},            {"microsoft edge", "edge"},   {"microsoft-edge", "edge"},
      {"brave", "brave"},            {"brave browser", "brave"},   {"firefox", "firefox"},
      {"firefox-esr", "firefox"},    {"opera", "opera"},           {"arc", "arc"},
      {"vivaldi", "vivaldi"},
  };
  const std::string name = ascii_lower(app);
  for (const auto& [known, word] : kNames) {
    if (name == known) return std::string(word);
  }
  return std::nullopt;
}

}  // namespace tavrin::cua
