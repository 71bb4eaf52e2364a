#include "status/browser_channel_item.hpp"

namespace tavrin::status {

namespace {

constexpr std::string_view kLabel = "Browser extension";

StatusItem warning(std::string detail, std::string_view code) {
  return status_item(kBrowserChannelItemId, kLabel, ItemStatus::warning, std::move(detail), code, std::nullopt,
                     std::nullopt);
}

}  // namespace

StatusItem browser_channel_item(const BrowserChannelFacts& facts) {
  if (facts.connected_browser) {
    const std::string name = facts.connected_browser->empty() ? "a browser" : *facts.connected_browser;
    return status_item(kBrowserChannelItemId, kLabel, ItemStatus::ok, "The browser extension is connected (" + name + ").",
                       "browser_connected", std::nullopt, std::nullopt);
  }
  // The first thing in the way, in the order a browser meets them.
  if (!facts.manifest_written) {
    return warning("The browser's host is not registered yet; restart Tavrin or run web_channel_register.",
                   "browser_host_unregistered");
  }
  if (!facts.host_present) {
    return warning("The browser's host program " + facts.host_path +
                       " is missing, so no browser can connect; build it with scripts/run (or scripts/build "
                       "tavrin-nmhost) and restart Tavrin.",
                   "browser_host_missing");
  }
  if (facts.allowed_origins.empty()) {
    return warning("No browser extension is allowed to connect; set TAVRIN_TRUST_DEV_EXTENSION=1 (or "
                   "TAVRIN_STORE_EXTENSION_ID) where every start sees it, such as ~/.config/environment.d/, and "
                   "restart Tavrin.",
                   "browser_extension_not_allowed");
  }
  if (!facts.hub_running) {
    return warning("The browser channel starts when you are signed in; no browser has connected.", "browser_hub_stopped");
  }
  const std::string where = facts.extension_dir ? " from " + *facts.extension_dir : std::string();
  return warning("The extension is allowed, but no browser has connected; load it unpacked" + where +
                     " in chrome://extensions (Developer mode) and keep the browser open.",
                 "browser_not_connected");
}

}  // namespace tavrin::status
