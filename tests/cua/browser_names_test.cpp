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

}  // namespace
}  // namespace tavrin::cua
