#include "cua/web/channel_commands.hpp"

#include "core/log.hpp"
#include "cua/web/environment.hpp"
#include "database/record_fields.hpp"

namespace tavrin::cua::web {

nlohmann::ordered_json browser_status_json(const BrowserStatus& entry) {
  return database::record_json(entry, TAVRIN_RECORD_FIELDS(browser, label, registered, connected));
}

nlohmann::ordered_json web_channel_status_json(const WebChannelStatus& status) {
  nlohmann::ordered_json out;
  out["hub_running"] = status.hub_running;
  out["store_url"] = status.store_url ? nlohmann::ordered_json(*status.store_url) : nlohmann::ordered_json();
  out["browsers"] = nlohmann::ordered_json::array();
  for (const BrowserStatus& entry : status.browsers) out["browsers"].push_back(browser_status_json(entry));
  return out;
}

WebChannelStatus build_web_channel_status(const WebChannelServices& services) {
  WebChannelStatus status;
  const HubStatus hub = services.hub ? services.hub->hub_status() : HubStatus{};
  status.hub_running = hub.running;
  for (Browser browser : kRegisteredBrowsers) {
    BrowserStatus entry;
    entry.browser = browser_id(browser);
    entry.label = browser_label(browser);
    entry.registered = native_host_registered(browser, services.native_host);
    entry.connected = hub.connected_browser && *hub.connected_browser == entry.browser;
    status.browsers.push_back(std::move(entry));
  }
  status.store_url = environment_text("TAVRIN_STORE_LISTING_URL");
  return status;
}

std::string outermost_message(const Error& error) {
  return error.context().empty() ? error.message() : error.context().back();
}

Task<Result<WebChannelStatus>> web_channel_register(const WebChannelServices& services) {
  if (!services.hub) co_return fail("hub not started");
  auto bound = co_await services.hub->hub_bind();
  if (!bound) co_return fail(outermost_message(bound.error()));
  if (Status republished = services.hub->republish_rendezvous(); !republished) {
    const std::string line = "cua::web: republish rendezvous: " + outermost_message(republished.error());
    services.log_line ? services.log_line(line) : print_stderr_line(line);
  }
  if (auto revoked = revoked_extensions_line(services.native_host)) {
    services.log_line ? services.log_line("cua::web: " + *revoked) : log_line(LogLevel::warn, "cua::web: ", *revoked);
  }
  auto registered = register_native_host(services.native_host);
  if (!registered) co_return fail(outermost_message(registered.error()));
  co_return build_web_channel_status(services);
}

}  // namespace tavrin::cua::web
