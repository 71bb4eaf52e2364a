#include "auth/deep_link.hpp"

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "auth/oauth.hpp"
#include "core/ascii.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/secret_wipe.hpp"
#include "platform/known_folders.hpp"
#include "platform/system.hpp"

namespace tavrin::auth {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScheme = "ai.tavrin:";
constexpr std::string_view kMimeType = "x-scheme-handler/ai.tavrin";
constexpr std::string_view kDefaultsSection = "[Default Applications]";


// The Exec value for one argument: a path of plain characters as it is (simple launchers such as xdg-open
// on a bare window manager take the line's first word as the program, quotes and all); any other quoted,
// where the quoting rule escapes " ` $ \ with a backslash, then the string rule doubles every backslash; a
// literal % is written %%.
std::string exec_line(const fs::path& executable) {
  const std::string path = executable.string();
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && c != 0x7f &&
           std::string_view("\"'\\><~|&;$*?#()`%=").find(c) == std::string_view::npos;
  });
  if (plain) return "Exec=" + path + " %u";
  std::string quoted = "\"";
  for (char c : executable.string()) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return "Exec=" + quoted + "\" %u";
}

std::string desktop_entry(const fs::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tavrin\n" +
         exec_line(executable) +
         "\n"
         "MimeType=" + std::string(kMimeType) + ";\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

struct Places {
  fs::path entry;
  fs::path mimeapps;
};

Result<Places> places() {
  TAVRIN_ASSIGN_OR_RETURN(fs::path data, platform::xdg_data_home());
  TAVRIN_ASSIGN_OR_RETURN(fs::path config, platform::xdg_config_home());
  return Places{data / "applications" / std::string(kDeepLinkDesktopFile), config / "mimeapps.list"};
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// `user_file`: the user's own configuration (mimeapps.list), which dotfile managers often keep as a link
// into their repository: followed, where a file of the program's own is refused in a link's place.
Result<std::string> read_optional(const fs::path& path, bool user_file = false) {
  auto text = user_file ? read_file(path) : read_state_file(path);
  if (!text) {
    if (is_not_found(text.error())) return std::string();
    return std::unexpected(std::move(text).error());
  }
  return std::move(*text);
}

// The default handler that the [Default Applications] section of mimeapps.list names.
std::optional<std::string> default_handler(const std::string& mimeapps) {
  bool in_defaults = false;
  for (const std::string& line : split_lines(mimeapps)) {
    if (line.starts_with("[")) {
      in_defaults = line == kDefaultsSection;
      continue;
    }
    if (!in_defaults) continue;
    const std::string prefix = std::string(kMimeType) + "=";
    if (line.starts_with(prefix)) {
      std::string value = line.substr(prefix.size());
      return value.substr(0, value.find(';'));
    }
  }
  return std::nullopt;
}

std::string with_default_handler(const std::string& mimeapps) {
  const std::string entry = std::string(kMimeType) + "=" + std::string(kDeepLinkDesktopFile);
  std::vector<std::string> out;
  bool in_defaults = false, placed = false, seen_section = false;
  for (const std::string& line : split_lines(mimeapps)) {
    if (line.starts_with("[")) {
      if (in_defaults && !placed) {
        out.push_back(entry);
        placed = true;
      }
      in_defaults = line == kDefaultsSection;
      seen_section = seen_section || in_defaults;
      out.push_back(line);
      continue;
    }
    if (in_defaults && line.starts_with(std::string(kMimeType) + "=")) {
      if (!placed) out.push_back(entry);
      placed = true;
      continue;
    }
    out.push_back(line);
  }
  if (!placed) {
    if (!seen_section) out.push_back(std::string(kDefaultsSection));
    out.push_back(entry);
  }
  std::string text;
  for (const std::string& line : out) text += line + "\n";
  return text;
}

}  // namespace

bool is_sign_in_callback_url(std::string_view url) {
  if (url.size() < kScheme.size() || !ascii_iequals(url.substr(0, kScheme.size()), kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  const std::size_t end = rest.find_first_of("?#");
  std::string_view before_query = rest.substr(0, end);
  const std::size_t slash = before_query.find('/');
  std::string_view host = before_query.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : before_query.substr(slash);
  // The host is what a URL parser reads: after any user information, before any port.
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    unsigned long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return false;
    }
    host = host.substr(0, colon);
  }
  // The scheme is case-insensitive; the host of a non-special URL is opaque and kept as written.
  if (host != "oauth") return false;
  while (path.ends_with('/')) path.remove_suffix(1);
  return path == "/callback";
}

void handle_deep_link_args(const platform::framework::AppHandle& app, const std::vector<std::string>& args) {
  if (args.size() != 2 || !is_sign_in_callback_url(args[1])) return;
  spawn(app.executor(), handle_sign_in_deep_links(app, {args[1]}), "sign-in deep link");
}

Task<void> handle_sign_in_deep_links(platform::framework::AppHandle app, std::vector<std::string> urls,
                                     AuthServices services) {
  for (std::string& url : urls) {
    Task<Result<std::optional<std::string>>> accepting = accept_sign_in_callback(url, services);
    auto accepted = co_await std::move(accepting);
    wipe_string(url);
    // Nothing of the link itself is logged: its query carries the authorization code.
    if (!accepted) {
      // No failure of a link is shown to the user: the line is the log's alone.
      Logger("auth::oauth").line(LogLevel::warn, "ignored deep link: " + accepted.error().what(), LogReach::log_only);
      continue;
    }
    if (!*accepted) continue;
    if (auto window = app.try_state<SignInWindow>(); window && window->reveal) {
      if (Status shown = window->reveal(app); !shown) {
        Logger::path("window").warn("failed to reveal main window: {}", shown.error().what());
      }
    }
    (void)app.emit(kCallbackReceivedEvent, **accepted);
    wipe_string(**accepted);
    co_return;
  }
}

Result<bool> deep_link_registered(const fs::path& executable) {
  TAVRIN_ASSIGN_OR_RETURN(Places at, places());
  TAVRIN_ASSIGN_OR_RETURN(std::string entry, read_optional(at.entry));
  const auto lines = split_lines(entry);
  if (std::find(lines.begin(), lines.end(), exec_line(executable)) == lines.end()) return false;
  TAVRIN_ASSIGN_OR_RETURN(std::string mimeapps, read_optional(at.mimeapps, true));
  return default_handler(mimeapps) == std::string(kDeepLinkDesktopFile);
}

Status register_deep_link(const fs::path& executable) {
  TAVRIN_ASSIGN_OR_RETURN(Places at, places());
  TAVRIN_RETURN_IF_ERROR(ensure_shared_dir(at.entry.parent_path()));
  std::error_code ec;
  TAVRIN_RETURN_IF_ERROR(atomic_write_file(at.entry, desktop_entry(executable)));
  // A second entry for the scheme would leave the desktop two handlers to choose from.
  fs::remove(at.entry.parent_path() / std::string(kLegacyDeepLinkDesktopFile), ec);
  ec.clear();
  TAVRIN_ASSIGN_OR_RETURN(std::string mimeapps, read_optional(at.mimeapps, true));
  // Written where a link points, so that the link stays and its target takes the change.
  fs::path target = fs::weakly_canonical(at.mimeapps, ec);
  if (ec) {
    target = at.mimeapps;
    ec.clear();
  }
  TAVRIN_RETURN_IF_ERROR(ensure_shared_dir(target.parent_path()));
  return atomic_write_file(target, with_default_handler(mimeapps));
}

void ensure_deep_link_registration() {
  auto executable = platform::current_executable();
  if (!executable) {
    log_warn("auth::oauth", "could not check ai.tavrin:// registration: {}", executable.error().what());
    return;
  }
  auto registered = deep_link_registered(*executable);
  if (!registered) {
    log_warn("auth::oauth", "could not check ai.tavrin:// registration: {}", registered.error().what());
    return;
  }
  if (*registered) return;
  if (Status done = register_deep_link(*executable); !done) {
    log_warn("auth::oauth", "failed to register ai.tavrin:// handler: {}", done.error().what());
  }
}

}  // namespace tavrin::auth
