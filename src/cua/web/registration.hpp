// Registration of tavrin-nmhost with the browsers: the host manifest (com.tavrin.nmhost) written into each
// browser's per-user NativeMessagingHosts folder under ${XDG_CONFIG_HOME:-~/.config} (microsoft-edge for
// Edge, google-chrome and chromium for Chrome), with a copy in ~/.tavrin/nmhost-manifest.json. Every run
// rewrites them, each by temporary file and rename (a folder made for them is owner-only); nothing is ever
// removed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tavrin::cua::web {

enum class Browser { edge, chrome, safari };

inline constexpr std::string_view kNativeHostName = "com.tavrin.nmhost";
inline constexpr std::string_view kNativeHostProgram = "tavrin-nmhost";
inline constexpr std::string_view kNativeHostManifestCopy = "nmhost-manifest.json";

std::string_view browser_id(Browser browser);
std::string_view browser_label(Browser browser);
// Registration and status go through these, in this order.
inline constexpr Browser kRegisteredBrowsers[] = {Browser::edge, Browser::chrome};

struct NativeHostServices {
  std::function<Result<std::filesystem::path>()> home_dir;        // the profile folder
  std::function<Result<std::filesystem::path>()> config_home;     // ${XDG_CONFIG_HOME:-~/.config}
  std::function<Result<std::filesystem::path>()> executable_path; // the running program
  std::string development_extension_id;                           // a build setting
};
// The running program's own.
NativeHostServices default_native_host_services();

// TAVRIN_NMHOST_PATH verbatim, else tavrin-nmhost beside the running program ("current_exe",
// "exe has no parent dir").
[[nodiscard]] Result<std::filesystem::path> native_host_path(const NativeHostServices& services);
// ~/.tavrin/nmhost-manifest.json, creating ~/.tavrin owner-only ("no home directory").
[[nodiscard]] Result<std::filesystem::path> native_host_manifest_path(const NativeHostServices& services);
// TAVRIN_STORE_EXTENSION_ID, then the development id when TAVRIN_TRUST_DEV_EXTENSION is "1" or "true".
std::vector<std::string> allowed_extension_ids(const NativeHostServices& services);
// The manifest, pretty-printed with two spaces, no line break at the end.
std::string render_native_host_manifest(const std::filesystem::path& host, const std::vector<std::string>& ids);
// The browser folders that hold the manifest for `browser`.
std::vector<std::filesystem::path> native_messaging_folders(Browser browser, const NativeHostServices& services);

// Writes the copy and every browser's manifest; (browser, written) for Edge then Chrome, or the error of the
// host path, the manifest path or the copy's write ("write <path>").
[[nodiscard]] Result<std::vector<std::pair<Browser, bool>>> register_native_host(const NativeHostServices& services);
// True when the host program exists and one of the browser's folders holds a manifest whose path exists.
bool native_host_registered(Browser browser, const NativeHostServices& services);

// What the manifest written last (~/.tavrin/nmhost-manifest.json) names; none when there is none or it
// cannot be read.
struct WrittenManifest {
  std::filesystem::path host;
  std::vector<std::string> allowed_origins;
};
std::optional<WrittenManifest> read_written_manifest(const NativeHostServices& services);
// The line to say before a registration that would leave no extension allowed where the manifest written
// last allowed some: the browser that worked stops connecting, and nothing else tells the user why.
std::optional<std::string> revoked_extensions_line(const NativeHostServices& services);

}  // namespace tavrin::cua::web
