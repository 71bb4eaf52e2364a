#include "cua/web/registration.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "cua/web/environment.hpp"
#include "database/storage/private_storage.hpp"
#include "platform/known_folders.hpp"

#ifndef TAVRIN_DEV_EXTENSION_ID
#error "TAVRIN_DEV_EXTENSION_ID comes from the build (src/cua/CMakeLists.txt)"
#endif

namespace tavrin::cua::web {

namespace fs = std::filesystem;

namespace {

struct BrowserNames {
  Browser browser;
  std::string_view id;
  std::string_view label;
};

constexpr BrowserNames kBrowserNames[] = {
    {Browser::edge, "edge", "Microsoft Edge"},
    {Browser::chrome, "chrome", "Google Chrome"},
    {Browser::safari, "safari", "Safari"},
};

const BrowserNames* browser_names(Browser browser) {
  for (const BrowserNames& names : kBrowserNames) {
    if (names.browser == browser) return &names;
  }
  return nullptr;
}

}  // namespace

std::string_view browser_id(Browser browser) {
  const BrowserNames* names = browser_names(browser);
  return names != nullptr ? names->id : "";
}

std::string_view browser_label(Browser browser) {
  const BrowserNames* names = browser_names(browser);
  return names != nullptr ? names->label : "";
}

NativeHostServices default_native_host_services() {
  NativeHostServices services;
  services.home_dir = [] { return platform::home_dir(); };
  services.config_home = [] { return platform::xdg_config_home(); };
  services.executable_path = []() -> Result<fs::path> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Error(ec.message()).add_context("current_exe"));
    return exe;
  };
  services.development_extension_id = TAVRIN_DEV_EXTENSION_ID;
  return services;
}

Result<fs::path> native_host_path(const NativeHostServices& services) {
  if (auto overridden = environment_text("TAVRIN_NMHOST_PATH")) return fs::path(*overridden);
  TAVRIN_ASSIGN_OR_RETURN(const fs::path exe, services.executable_path());
  if (!exe.has_parent_path()) return fail("exe has no parent dir");
  return exe.parent_path() / kNativeHostProgram;
}

Result<fs::path> native_host_manifest_path(const NativeHostServices& services) {
  auto home = services.home_dir();
  if (!home) return fail("no home directory");
  const fs::path folder = *home / ".tavrin";
  std::error_code ec;
  fs::create_directories(*home, ec);
  if (ec) return fail(ec.message());
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // A file (or a dangling link) in the folder's place is the folder creation's failure, not the write's.
    const int made = errno;
    if (made != EEXIST || !fs::is_directory(folder, ec)) return fail(std::error_code(made, std::system_category()).message());
  }
  return folder / kNativeHostManifestCopy;
}

std::vector<std::string> allowed_extension_ids(const NativeHostServices& services) {
  std::vector<std::string> ids;
  if (auto store = environment_text("TAVRIN_STORE_EXTENSION_ID")) ids.push_back(*store);
  if (auto trust = environment_text("TAVRIN_TRUST_DEV_EXTENSION"); trust && (*trust == "1" || *trust == "true")) {
    ids.push_back(services.development_extension_id);
  }
  return ids;
}

std::string render_native_host_manifest(const fs::path& host, const std::vector<std::string>& ids) {
  nlohmann::ordered_json manifest;
  manifest["name"] = kNativeHostName;
  manifest["description"] = "Tavrin browser channel native host";
  manifest["path"] = host.string();
  manifest["type"] = "stdio";
  manifest["allowed_origins"] = nlohmann::ordered_json::array();
  for (const std::string& id : ids) manifest["allowed_origins"].push_back("chrome-extension://" + id + "/");
  // A path that is not UTF-8 keeps its place with U+FFFD for what cannot be shown.
  return manifest.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<fs::path> native_messaging_folders(Browser browser, const NativeHostServices& services) {
  auto config = services.config_home();
  if (!config) return {};
  switch (browser) {
    case Browser::edge: return {*config / "microsoft-edge" / "NativeMessagingHosts"};
    case Browser::chrome:
      return {*config / "google-chrome" / "NativeMessagingHosts", *config / "chromium" / "NativeMessagingHosts"};
    case Browser::safari: return {};
  }
  return {};
}

namespace {

// Appended in place: GCC 12 at -O1 misreads the temporaries of `string + const char*` as an overrun.
std::string manifest_file_name() { return std::string(kNativeHostName).append(".json"); }

// The writer makes every missing folder owner-only: a browser folder made here before the browser first
// runs becomes that browser's profile, cookies and history included.
bool write_browser_manifest(const fs::path& folder, std::string_view text) {
  return database::storage::write_private_profile_file(folder / manifest_file_name(), byte_view(text), false)
      .has_value();
}

}  // namespace

Result<std::vector<std::pair<Browser, bool>>> register_native_host(const NativeHostServices& services) {
  TAVRIN_ASSIGN_OR_RETURN(const fs::path host, native_host_path(services));
  const std::string manifest = render_native_host_manifest(host, allowed_extension_ids(services));
  TAVRIN_ASSIGN_OR_RETURN(const fs::path copy, native_host_manifest_path(services));
  // A temporary file renamed over the old one: a crash leaves the previous manifest, never half of one.
  if (Status written = database::storage::write_private_profile_file(copy, byte_view(manifest), true); !written) {
    return fail(Error(written.error()).add_context("write " + copy.string()));
  }
  std::vector<std::pair<Browser, bool>> outcomes;
  for (Browser browser : kRegisteredBrowsers) {
    bool any = false;
    for (const fs::path& folder : native_messaging_folders(browser, services)) {
      any = write_browser_manifest(folder, manifest) || any;
    }
    outcomes.emplace_back(browser, any);
  }
  return outcomes;
}

bool native_host_registered(Browser browser, const NativeHostServices& services) {
  auto host = native_host_path(services);
  std::error_code ec;
  if (!host || !fs::exists(*host, ec)) return false;
  for (const fs::path& folder : native_messaging_folders(browser, services)) {
    auto text = read_file(folder / manifest_file_name(), kMaxStateFileBytes);
    if (!text) continue;
    nlohmann::json manifest = parse_json_or_discarded(*text);
    if (!manifest.is_object()) continue;
    auto path = manifest.find("path");
    if (path == manifest.end() || !path->is_string()) continue;
    if (fs::exists(fs::path(path->get<std::string>()), ec)) return true;
  }
  return false;
}

std::optional<WrittenManifest> read_written_manifest(const NativeHostServices& services) {
  auto home = services.home_dir();
  if (!home) return std::nullopt;
  // Ours, and a few hundred bytes: a file far larger is not one we wrote.
  auto text = read_file(*home / ".tavrin" / kNativeHostManifestCopy, 64 * 1024);
  if (!text) return std::nullopt;
  const nlohmann::json manifest = parse_json_or_discarded(*text);
  if (!manifest.is_object()) return std::nullopt;
  WrittenManifest written;
  if (auto path = manifest.find("path"); path != manifest.end() && path->is_string()) {
    written.host = path->get<std::string>();
  }
  if (auto origins = manifest.find("allowed_origins"); origins != manifest.end() && origins->is_array()) {
    for (const nlohmann::json& origin : *origins) {
      if (origin.is_string()) written.allowed_origins.push_back(origin.get<std::string>());
    }
  }
  return written;
}

std::optional<std::string> revoked_extensions_line(const NativeHostServices& services) {
  if (!allowed_extension_ids(services).empty()) return std::nullopt;
  const std::optional<WrittenManifest> before = read_written_manifest(services);
  if (!before || before->allowed_origins.empty()) return std::nullopt;
  std::string origins;
  for (const std::string& origin : before->allowed_origins) origins += (origins.empty() ? "" : ", ") + origin;
  return "no browser extension may connect any more (the last start allowed " + origins +
         "): neither TAVRIN_TRUST_DEV_EXTENSION=1 nor TAVRIN_STORE_EXTENSION_ID is set in this start's "
         "environment; set it where every start sees it (~/.config/environment.d/) and restart Tavrin";
}

}  // namespace tavrin::cua::web
