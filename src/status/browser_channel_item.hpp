// The status report's browser item: whether a browser can reach the program through the companion
// extension, and when not, the first thing in the way and what to do about it.
//
//   StatusItem item = browser_channel_item(sources.browser_channel(app));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "status/items.hpp"

namespace tavrin::status {

inline constexpr std::string_view kBrowserChannelItemId = "browser-channel";

// What the browser channel shows of itself, gathered by its owner at start-up's registration.
struct BrowserChannelFacts {
  bool hub_running = false;
  std::optional<std::string> connected_browser{};  // the browser the connected extension named
  bool manifest_written = false;                   // the host manifest of the last registration
  std::string host_path{};                         // the host program that manifest names
  bool host_present = false;
  std::vector<std::string> allowed_origins{};      // the extensions that manifest allows
  std::optional<std::string> extension_dir{};      // the unpacked extension's folder
};

StatusItem browser_channel_item(const BrowserChannelFacts& facts);

}  // namespace tavrin::status
