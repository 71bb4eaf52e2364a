// The web channel's status and repair, as the interface's commands show them: whether the hub runs, the
// store page, and for Edge then Chrome whether the host is registered and the extension connected.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "cua/web/hub.hpp"
#include "cua/web/registration.hpp"

namespace tavrin::cua::web {

// One element of the status's `browsers`.
struct BrowserStatus {
  std::string browser;
  std::string label;
  bool registered = false;
  bool connected = false;
};
nlohmann::ordered_json browser_status_json(const BrowserStatus& entry);

struct WebChannelStatus {
  bool hub_running = false;
  std::optional<std::string> store_url;
  std::vector<BrowserStatus> browsers;
};
// Members hub_running, store_url (null without TAVRIN_STORE_LISTING_URL), browsers.
nlohmann::ordered_json web_channel_status_json(const WebChannelStatus& status);

struct WebChannelServices {
  std::shared_ptr<BrowserHub> hub;  // none when this process has no hub object
  NativeHostServices native_host = default_native_host_services();
  // One diagnostic line (when empty: standard error, or standard error and the log for a warning).
  std::function<void(std::string_view)> log_line{};
};

WebChannelStatus build_web_channel_status(const WebChannelServices& services);
// Starts the hub when it is not running, writes the rendezvous file again (a failure is only logged) and
// registers the host; the hub's or the registration's error otherwise.
[[nodiscard]] Task<Result<WebChannelStatus>> web_channel_register(const WebChannelServices& services);

// The outermost text of an error, as a command or a start-up line shows it.
std::string outermost_message(const Error& error);

}  // namespace tavrin::cua::web
