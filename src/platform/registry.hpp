// The current user's "registry": where Linux has a convention for a setting it is used (browser
// native-messaging host manifests, the XDG autostart entry, an x-scheme-handler desktop entry for deep
// links); any other value goes to an owner-only JSON file, registry.json in the configuration folder,
// under the same key names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace tavrin::platform {

inline constexpr std::string_view kDeepLinkScheme = "ai.tavrin";
// The program's icon in the desktop's icon theme (see app_icon.hpp), named by every desktop entry here.
inline constexpr std::string_view kAppIconName = "tavrin";

// ---- Browser native-messaging hosts (Chrome, Chromium, Edge) ----

// The NativeMessagingHosts folders of the three browsers under ${XDG_CONFIG_HOME}.
[[nodiscard]] Result<std::vector<std::filesystem::path>> native_messaging_host_dirs();
// Writes `manifest_json` as <host_name>.json into every browser's folder. Host names are the browsers'
// own rule: lower-case letters, digits, '_' and '.' (no leading, trailing or double dot).
[[nodiscard]] Status register_native_messaging_host(std::string_view host_name, std::string_view manifest_json);
[[nodiscard]] Status unregister_native_messaging_host(std::string_view host_name);

// ---- Launch at login: ${XDG_CONFIG_HOME}/autostart/Tavrin.desktop ----

[[nodiscard]] Status set_launch_at_login(bool enabled, const std::filesystem::path& executable,
                                         const std::vector<std::string>& args = {});
[[nodiscard]] Result<bool> launch_at_login_enabled();

// ---- Deep links: an x-scheme-handler desktop entry in ${XDG_DATA_HOME}/applications, made the
// default handler in ${XDG_CONFIG_HOME}/mimeapps.list ----

[[nodiscard]] Status register_url_scheme(std::string_view scheme, const std::filesystem::path& executable);
[[nodiscard]] Status unregister_url_scheme(std::string_view scheme);
// True when our entry exists and is the default handler of the scheme.
[[nodiscard]] Result<bool> url_scheme_registered(std::string_view scheme);

// ---- File types: a shared-mime-info package in ${XDG_DATA_HOME}/mime/packages (the MIME database then
// rebuilt with update-mime-database), a desktop entry taking the file as %f, and the default in
// mimeapps.list ----

struct FileTypeRegistration {
  std::string mime_type;    // "application/vnd.tavrin.workflow+zip"
  std::string extension;    // without the dot: "tavrinworkflow"
  std::string description;  // "Tavrin Workflow"
  std::string entry_name;   // the desktop entry and package file stem: "tavrin-workflow"
};
[[nodiscard]] Status register_file_type(const FileTypeRegistration& type, const std::filesystem::path& executable);

// ---- Everything else: registry.json ----

// The stored value, or nullopt when the key has none.
[[nodiscard]] Result<std::optional<nlohmann::json>> registry_read(std::string_view key);
[[nodiscard]] Status registry_write(std::string_view key, const nlohmann::json& value);
[[nodiscard]] Status registry_delete(std::string_view key);

// The Exec= value of a desktop entry for `argv`: an argument of plain characters as it is, any other quoted
// so that it is not split or expanded. Arguments with control characters are refused.
[[nodiscard]] Result<std::string> desktop_entry_exec(const std::vector<std::string>& argv);

}  // namespace tavrin::platform
