#include "platform/registry.hpp"

#include <cctype>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "platform/file_lock.hpp"
#include "platform/known_folders.hpp"
#include "platform/owner_only.hpp"
#include "platform/process.hpp"

namespace tavrin::platform {
namespace fs = std::filesystem;

namespace registry_detail {

bool valid_host_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos)
    return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
  }
  return true;
}

// URL schemes: a letter, then letters, digits, '+', '-' and '.'.
bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

Result<std::string> read_optional(const fs::path& path) {
  auto text = read_state_file(path);
  if (!text && is_not_found(text.error())) return std::string();
  return text;
}

Status write_public_file(const fs::path& path, std::string_view text) {
  TAVRIN_RETURN_IF_ERROR(ensure_shared_dir(path.parent_path()));
  return atomic_write_file(path, text, AtomicWriteOptions{.mode = 0644});
}

Status remove_if_present(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail(errno_error(path.string(), ec.value()));
  return {};
}

// The program an entry starts: an absolute path, not one under /proc. "/proc/self/exe" (what is left when
// the program's own path cannot be read) names whichever program reads the entry, a session manager or a
// file manager, and a bare name is looked up on the PATH of whoever launches it.
Status check_entry_program(const fs::path& executable) {
  const fs::path relative = executable.lexically_normal().relative_path();
  if (!executable.is_absolute() || (!relative.empty() && *relative.begin() == "proc")) {
    return fail(fmt::format("an entry must start this program by its own absolute path, not '{}'", executable.string()),
                "invalid_input");
  }
  return {};
}

Result<fs::path> autostart_entry() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path config, xdg_config_home());
  return config / "autostart" / "Tavrin.desktop";
}

Result<fs::path> scheme_entry(std::string_view scheme) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path data, xdg_data_home());
  return data / "applications" / fmt::format("tavrin-url-{}.desktop", scheme);
}

Result<fs::path> mimeapps_list() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path config, xdg_config_home());
  return config / "mimeapps.list";
}

// Sets (or with an empty value removes) `key` in [Default Applications] of a mimeapps.list text,
// leaving every other line as it was.
std::string set_default_application(const std::string& text, const std::string& key, const std::string& value) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string section = "[Default Applications]";
  auto is_header = [](const std::string& line) { return !line.empty() && line.front() == '['; };
  size_t start = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == section) {
      start = i;
      break;
    }
  }
  if (start == lines.size()) {
    if (value.empty()) return text;
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.push_back(section);
  }
  size_t end = start + 1;
  while (end < lines.size() && !is_header(lines[end])) ++end;
  std::vector<std::string> kept(lines.begin(), lines.begin() + start + 1);
  for (size_t i = start + 1; i < end; ++i) {
    if (!lines[i].starts_with(key + "=")) kept.push_back(lines[i]);
  }
  if (!value.empty()) {
    size_t insert_at = kept.size();
    while (insert_at > start + 1 && kept[insert_at - 1].empty()) --insert_at;
    kept.insert(kept.begin() + static_cast<long>(insert_at), key + "=" + value);
  }
  kept.insert(kept.end(), lines.begin() + static_cast<long>(end), lines.end());
  std::string out;
  for (const auto& line : kept) out += line + "\n";
  return out;
}

std::optional<std::string> default_application(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.front() == '[') in_section = line == "[Default Applications]";
    else if (in_section && line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

Result<fs::path> registry_file() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path named, app_config_dir());
  // A configuration folder kept elsewhere through a link of its own is written where the link leads.
  TAVRIN_ASSIGN_OR_RETURN(fs::path dir, ensure_private_dir_through_link(named));
  return dir / "registry.json";
}

Result<nlohmann::json> load_registry(const fs::path& path) {
  TAVRIN_ASSIGN_OR_RETURN(std::string text, read_optional(path), path.string());
  if (text.empty()) return nlohmann::json::object();
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return fail(fmt::format("{}: not a JSON object", path.string()));
  return std::move(*parsed);
}

// Runs a read-modify-write of registry.json under its lock, so two processes never lose an update.
template <class Change>
Status update_registry(Change change) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, registry_file());
  TAVRIN_ASSIGN_OR_RETURN(FileLock lock, FileLock::acquire(fs::path(path.string() + ".lock")));
  TAVRIN_ASSIGN_OR_RETURN(nlohmann::json values, load_registry(path));
  change(values);
  return atomic_write_file(path, values.dump(2) + "\n", AtomicWriteOptions{.mode = 0600});
}

}  // namespace registry_detail

using namespace registry_detail;

Result<std::vector<fs::path>> native_messaging_host_dirs() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path config, xdg_config_home());
  return std::vector<fs::path>{config / "google-chrome" / "NativeMessagingHosts",
                               config / "chromium" / "NativeMessagingHosts",
                               config / "microsoft-edge" / "NativeMessagingHosts"};
}

Status register_native_messaging_host(std::string_view host_name, std::string_view manifest_json) {
  if (!valid_host_name(host_name)) return fail(fmt::format("invalid native messaging host name '{}'", host_name), "invalid_input");
  TAVRIN_ASSIGN_OR_RETURN(auto dirs, native_messaging_host_dirs());
  for (const auto& dir : dirs)
    TAVRIN_RETURN_IF_ERROR(write_public_file(dir / fmt::format("{}.json", host_name), manifest_json));
  return {};
}

Status unregister_native_messaging_host(std::string_view host_name) {
  if (!valid_host_name(host_name)) return fail(fmt::format("invalid native messaging host name '{}'", host_name), "invalid_input");
  TAVRIN_ASSIGN_OR_RETURN(auto dirs, native_messaging_host_dirs());
  for (const auto& dir : dirs) TAVRIN_RETURN_IF_ERROR(remove_if_present(dir / fmt::format("{}.json", host_name)));
  return {};
}

Result<std::string> desktop_entry_exec(const std::vector<std::string>& argv) {
  std::string exec;
  for (const auto& arg : argv) {
    // An argument without reserved characters is written bare: simple launchers (xdg-open on a bare window
    // manager) take the Exec line's first word as the program, quotes and all.
    const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
      return static_cast<unsigned char>(c) > 0x20 && c != 0x7f && std::string_view("\"'\\><~|&;$*?#()`%=").find(c) == std::string_view::npos;
    });
    if (plain) {
      if (!exec.empty()) exec += ' ';
      exec += arg;
      continue;
    }
    std::string quoted = "\"";
    for (char c : arg) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        return fail("a launch argument contains a control character", "invalid_input");
      // Inside double quotes these four are escaped with a backslash; '%' would be a field code.
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      if (c == '%') quoted += '%';
      quoted += c;
    }
    quoted += '"';
    if (!exec.empty()) exec += ' ';
    exec += quoted;
  }
  // The value is a desktop-entry string, whose own escaping doubles every backslash.
  std::string escaped;
  for (char c : exec) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

Status set_launch_at_login(bool enabled, const fs::path& executable, const std::vector<std::string>& args) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path entry, autostart_entry());
  if (!enabled) return remove_if_present(entry);
  TAVRIN_RETURN_IF_ERROR(check_entry_program(executable));
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  TAVRIN_ASSIGN_OR_RETURN(std::string exec, desktop_entry_exec(argv));
  return write_public_file(entry, fmt::format("[Desktop Entry]\nType=Application\nName=Tavrin\nIcon={}\nExec={}\n"
                                              "Terminal=false\nX-GNOME-Autostart-enabled=true\n",
                                              kAppIconName, exec));
}

Result<bool> launch_at_login_enabled() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path entry, autostart_entry());
  TAVRIN_ASSIGN_OR_RETURN(std::string text, read_optional(entry));
  if (text.empty()) return false;
  // A desktop environment switches an entry off by marking it hidden rather than deleting it.
  return text.find("\nHidden=true") == std::string::npos && text.find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
}

Status register_url_scheme(std::string_view scheme, const fs::path& executable) {
  if (!valid_scheme(scheme)) return fail(fmt::format("invalid URL scheme '{}'", scheme), "invalid_input");
  TAVRIN_RETURN_IF_ERROR(check_entry_program(executable));
  TAVRIN_ASSIGN_OR_RETURN(fs::path entry, scheme_entry(scheme));
  TAVRIN_ASSIGN_OR_RETURN(std::string exec, desktop_entry_exec({executable.string()}));
  TAVRIN_RETURN_IF_ERROR(write_public_file(
      entry, fmt::format("[Desktop Entry]\nType=Application\nName=Tavrin\nIcon={}\nExec={} %u\nTerminal=false\n"
                         "NoDisplay=true\nMimeType=x-scheme-handler/{};\n",
                         kAppIconName, exec, scheme)));
  TAVRIN_ASSIGN_OR_RETURN(fs::path list, mimeapps_list());
  TAVRIN_ASSIGN_OR_RETURN(std::string text, read_optional(list));
  return write_public_file(
      list, set_default_application(text, fmt::format("x-scheme-handler/{}", scheme), entry.filename().string()));
}

Status register_file_type(const FileTypeRegistration& type, const fs::path& executable) {
  TAVRIN_RETURN_IF_ERROR(check_entry_program(executable));
  TAVRIN_ASSIGN_OR_RETURN(fs::path data, xdg_data_home());
  const fs::path mime = data / "mime";
  const fs::path package = mime / "packages" / (type.entry_name + ".xml");
  const std::string package_text =
      fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                  "  <mime-type type=\"{}\">\n    <comment>{}</comment>\n"
                  "    <sub-class-of type=\"application/zip\"/>\n    <glob pattern=\"*.{}\"/>\n"
                  "  </mime-type>\n</mime-info>\n",
                  type.mime_type, type.description, type.extension);
  // Registered at every start: the MIME database is rebuilt only when our package is new or changed, or
  // the compiled globs lost it.
  TAVRIN_ASSIGN_OR_RETURN(std::string written, read_optional(package));
  TAVRIN_ASSIGN_OR_RETURN(std::string globs, read_optional(mime / "globs2"));
  if (written != package_text || globs.find(type.mime_type + ":*." + type.extension) == std::string::npos) {
    TAVRIN_RETURN_IF_ERROR(write_public_file(package, package_text));
    auto update = spawn_process(ProcessOptions{.program = "update-mime-database",
                                               .args = {mime.string()},
                                               .stdin_mode = Stdio::null,
                                               .stdout_mode = Stdio::null,
                                               .stderr_mode = Stdio::null,
                                               // The database is the desktop's, read by every program:
                                               // never writable by others, whatever our umask.
                                               .umask_bits = 022});
    if (!update) return fail("update-mime-database: " + update.error().what());
    if (const uint32_t code = update->wait(); code != 0) return fail(fmt::format("update-mime-database exited with {}", code));
  }
  const fs::path entry = data / "applications" / (type.entry_name + ".desktop");
  TAVRIN_ASSIGN_OR_RETURN(std::string exec, desktop_entry_exec({executable.string()}));
  TAVRIN_RETURN_IF_ERROR(write_public_file(
      entry, fmt::format("[Desktop Entry]\nType=Application\nName=Tavrin\nComment=Open {}\nIcon={}\nExec={} %f\n"
                         "Terminal=false\nNoDisplay=true\nMimeType={};\n",
                         type.description, kAppIconName, exec, type.mime_type)));
  TAVRIN_ASSIGN_OR_RETURN(fs::path list, mimeapps_list());
  TAVRIN_ASSIGN_OR_RETURN(std::string text, read_optional(list));
  // The type is offered to us once; a handler the user has chosen for it since stays the default.
  if (default_application(text, type.mime_type)) return {};
  return write_public_file(list, set_default_application(text, type.mime_type, entry.filename().string()));
}

Status unregister_url_scheme(std::string_view scheme) {
  if (!valid_scheme(scheme)) return fail(fmt::format("invalid URL scheme '{}'", scheme), "invalid_input");
  TAVRIN_ASSIGN_OR_RETURN(fs::path entry, scheme_entry(scheme));
  TAVRIN_RETURN_IF_ERROR(remove_if_present(entry));
  TAVRIN_ASSIGN_OR_RETURN(fs::path list, mimeapps_list());
  TAVRIN_ASSIGN_OR_RETURN(std::string text, read_optional(list));
  const std::string key = fmt::format("x-scheme-handler/{}", scheme);
  // Only our own default is removed; a handler the user chose since stays.
  if (default_application(text, key) != entry.filename().string()) return {};
  return write_public_file(list, set_default_application(text, key, ""));
}

Result<bool> url_scheme_registered(std::string_view scheme) {
  if (!valid_scheme(scheme)) return fail(fmt::format("invalid URL scheme '{}'", scheme), "invalid_input");
  TAVRIN_ASSIGN_OR_RETURN(fs::path entry, scheme_entry(scheme));
  std::error_code ec;
  if (!fs::is_regular_file(entry, ec)) return false;
  TAVRIN_ASSIGN_OR_RETURN(fs::path list, mimeapps_list());
  TAVRIN_ASSIGN_OR_RETURN(std::string text, read_optional(list));
  return default_application(text, fmt::format("x-scheme-handler/{}", scheme)) == entry.filename().string();
}

Result<std::optional<nlohmann::json>> registry_read(std::string_view key) {
  TAVRIN_ASSIGN_OR_RETURN(fs::path path, registry_file());
  TAVRIN_ASSIGN_OR_RETURN(nlohmann::json values, load_registry(path));
  auto it = values.find(key);
  if (it == values.end()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(*it);
}

Status registry_write(std::string_view key, const nlohmann::json& value) {
  return update_registry([&](nlohmann::json& values) { values[std::string(key)] = value; });
}

Status registry_delete(std::string_view key) {
  return update_registry([&](nlohmann::json& values) { values.erase(std::string(key)); });
}

}  // namespace tavrin::platform
