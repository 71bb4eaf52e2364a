#include "cua/browser_names.hpp"

#include <utility>

#include "core/ascii.hpp"

namespace tavrin::cua {

namespace {

constexpr std::pair<std::string_view, std::string_view> kNames[] = {
    {"safari", "safari"},          {"chrome", "chrome"},         {"google chrome", "chrome"},
    {"google-chrome", "chrome"},   {"chromium", "chrome"},       {"edge", "edge"},
    {"msedge", "edge"},            {"microsoft edge", "edge"},   {"microsoft-edge", "edge"},
    {"brave", "brave"},            {"brave browser", "brave"},   {"firefox", "firefox"},
    {"firefox-esr", "firefox"},    {"opera", "opera"},           {"arc", "arc"},
    {"vivaldi", "vivaldi"},
};

}  // namespace

std::optional<std::string> browser_family(std::string_view app) {
  const std::string name = ascii_lower(app);
  for (const auto& [known, word] : kNames) {
    if (name == known) return std::string(word);
  }
  return std::nullopt;
}

std::vector<std::string> browser_family_names(std::string_view family) {
  std::vector<std::string> out;
  for (const auto& [known, word] : kNames) {
    if (word == family) out.emplace_back(known);
  }
  return out;
}

bool is_browser_app(std::string_view app) {
  // The desktop names a browser by its program here ("google-chrome", "firefox-esr"), so those names count too,
  // as browser_family counts them.
  static constexpr std::string_view kApps[] = {
      "arc",           "brave",          "opera",         "msedge",         "chrome",
      "chromium",      "safari",         "firefox",       "vivaldi",        "google chrome",
      "brave browser", "microsoft edge", "google-chrome", "microsoft-edge", "firefox-esr"};
  const std::string name = ascii_lower(app);
  for (std::string_view known : kApps) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace tavrin::cua
