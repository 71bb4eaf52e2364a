// Browser names as the recorder, the replay and the browser channel compare them.
#include <gtest/gtest.h>

#include "cua/browser_names.hpp"

namespace tavrin::cua {
namespace {

TEST(BrowserNames, ExtensionNamesAndProcessNamesGiveOneWord) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Google Chrome", "chrome"}, {"google-chrome", "chrome"}, {"msedge", "edge"},
      {"Microsoft Edge", "edge"},  {"microsoft-edge", "edge"},  {"Brave Browser", "brave"},
      {"firefox-esr", "firefox"},  {"Chromium", "chrome"},      {"chrome.exe", std::nullopt},
      {" chrome", std::nullopt},   {"mousepad", std::nullopt},
  };
  for (const auto& [name, family] : cases) EXPECT_EQ(browser_family(name), family) << name;
}

TEST(BrowserNames, ABrowserAppIsNamedAsTheDesktopNamesIt) {
  const std::pair<const char*, bool> cases[] = {
      {"Chrome", true},        {"Microsoft Edge", true}, {"google-chrome", true}, {"microsoft-edge", true},
      {"firefox-esr", true},   {"Chromium", true},       {"chrome.exe", false},   {" chrome", false},
      {"mousepad", false},
  };
  for (const auto& [name, browser] : cases) EXPECT_EQ(is_browser_app(name), browser) << name;
}

}  // namespace
}  // namespace tavrin::cua
