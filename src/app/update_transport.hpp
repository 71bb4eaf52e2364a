// The update check: whether the feed publishes a newer release of the program for this platform. The
// feed is read over HTTPS only, TLS 1.2 or later, on the program's own TLS stack; no signature is
// checked here (the package's signature is checked when it is downloaded). The feed's origin is a
// setting of the build, which the environment variable TAVRIN_UPDATE_BASE overrides at start-up.
//
//   // check_app_update: null, or {currentVersion, version, body, rawJson, rid}
//   Result<nlohmann::ordered_json> answer = co_await check_app_update(app, window);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/plugins.hpp"

namespace tavrin::app {

inline constexpr std::string_view kUpdateFeedPath = "/public/stable/latest.json";
// The entry of the release document's `platforms` that this build installs.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// Where the update check reads the feed, managed as the application's state from start-up on.
struct UpdateCheckOptions {
  // The feed's origin without a trailing slash.
  std::string feed_base;
  // Certificates (PEM) trusted besides the system's roots; the program trusts none.
  std::string extra_trust_pem = {};
};
// The program's options: the feed's origin from TAVRIN_UPDATE_BASE when set, else the configured one.
UpdateCheckOptions update_check_options_from_environment();
// The application's managed options; without them (an application not built by the program's start-up),
// the environment's.
UpdateCheckOptions update_check_options(const platform::framework::AppHandle& app);
// The updater's configuration: the one feed endpoint and the feed's public key.
platform::framework::UpdaterConfig app_updater_config(const UpdateCheckOptions& options);
// The updater's first feed endpoint, which the status report asks; none when the updater has none.
std::optional<std::string> update_feed_endpoint(const UpdateCheckOptions& options);

// The client settings of every update request: https only, TLS 1.2 or later, no redirects.
HttpClientConfig update_transport_config(const UpdateCheckOptions& options);

// Reads the release document from the configured endpoint through `client`, takes this platform's entry
// and answers it when its version is newer than `current_version`, none otherwise.
Task<Result<std::optional<platform::framework::UpdateInfo>>> fetch_app_update(
    HttpClient client, platform::framework::UpdaterConfig config, std::string current_version);

// An offered release, as the window's resource table holds it for the download and install commands.
struct AppUpdate {
  std::shared_ptr<platform::framework::Updater> updater;
  platform::framework::UpdateInfo update;
};

// The check_app_update command: null when no newer release is offered; otherwise the release, whose
// AppUpdate is registered in `window`'s resource table under the answer's `rid`. Fails with the
// updater's error text, or "Update packages must use HTTPS" for a package not served over HTTPS.
Task<Result<nlohmann::ordered_json>> check_app_update(platform::framework::AppHandle app,
                                                       std::optional<platform::framework::Window> window);

// Orders two versions as semantic versions ("1.2.3", "1.2.3-beta.1", an optional leading "v"):
// negative, zero or positive. Fails for a text that is not a version.
[[nodiscard]] Result<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace tavrin::app
