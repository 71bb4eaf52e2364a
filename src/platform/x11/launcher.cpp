#include "platform/x11/launcher.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/files.hpp"
#include "core/free_with.hpp"
#include "core/text.hpp"
#include "platform/known_folders.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::platform::x11 {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEntryBytes = std::size_t{1} << 20;
// Enough for any desktop; a folder tree that holds more is not one.
constexpr std::size_t kMaxEntries = 20000;
constexpr int kMaxEntryDepth = 8;
constexpr int kMaxLinkHops = 40;
// What the content sniffing and the "#!" test look at.
constexpr std::size_t kHeadBytes = 4096;
constexpr std::string_view kNotAnApplication = "not_an_application";

struct Entry {
  std::string id;  // "org.gnome.Calculator.desktop"
  fs::path file;
  std::string name;        // Name as written
  std::string local_name;  // Name in the user's language
  std::string program;     // the first word of Exec
  std::optional<fs::path> program_file;
  // Exec gives the program nothing but field codes (%U, %f, ...): the program's own entry, not one that
  // opens a part of it, such as its preferences.
  bool plain = true;
  bool visible = true;  // NoDisplay is not set
  bool terminal = false;
  std::vector<std::string> categories;
  std::vector<std::string> mime_types;
};

using KeyFile = std::unique_ptr<GKeyFile, FreeWith<g_key_file_free>>;

using GText = std::unique_ptr<gchar, FreeWith<g_free>>;

// A key file read with a cap, never waiting on a FIFO in its place.
KeyFile load_key_file(const fs::path& path) {
  auto text = read_file(path, kMaxEntryBytes);
  if (!text) return nullptr;
  KeyFile file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), text->data(), text->size(), G_KEY_FILE_NONE, nullptr)) return nullptr;
  return file;
}

std::string key_string(GKeyFile* file, const char* group, const char* key) {
  GText value(g_key_file_get_string(file, group, key, nullptr));
  return value ? std::string(value.get()) : std::string();
}

bool key_true(GKeyFile* file, const char* group, const char* key) {
  GError* error = nullptr;
  const gboolean value = g_key_file_get_boolean(file, group, key, &error);
  if (error != nullptr) g_error_free(error);
  return value != FALSE;
}

std::vector<std::string> key_list(GKeyFile* file, const char* group, const char* key) {
  gsize count = 0;
  gchar** values = g_key_file_get_string_list(file, group, key, &count, nullptr);
  std::vector<std::string> out;
  for (gsize i = 0; i < count; ++i) {
    if (values[i][0] != '\0') out.emplace_back(values[i]);
  }
  g_strfreev(values);
  return out;
}

bool executable_file(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_program(std::string_view program, const LaunchEnvironment& environment) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    const fs::path path(program);
    if (path.is_absolute() && executable_file(path)) return path;
    return std::nullopt;
  }
  for (const fs::path& folder : environment.program_dirs) {
    fs::path candidate = folder / program;
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat first{}, second{};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// The file's name, that of every file a link on the way points at, and the name it finally has.
std::vector<std::string> names_along_links(const fs::path& path) {
  std::vector<std::string> names{path.filename().string()};
  fs::path current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(current, ec)) break;
    fs::path target = fs::read_symlink(current, ec);
    if (ec) break;
    current = target.is_absolute() ? target : current.parent_path() / target;
    names.push_back(current.filename().string());
  }
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (!ec) names.push_back(real.filename().string());
  return names;
}

std::optional<Entry> read_entry(const fs::path& file, std::string id, const LaunchEnvironment& environment,
                                bool& masks) {
  constexpr const char* kGroup = "Desktop Entry";
  masks = false;
  KeyFile keys = load_key_file(file);
  if (!keys || !g_key_file_has_group(keys.get(), kGroup)) return std::nullopt;
  // From here on the entry stands for its id, whether it can be started or is there to hide another.
  masks = true;
  if (key_string(keys.get(), kGroup, "Type") != "Application" || key_true(keys.get(), kGroup, "Hidden")) {
    return std::nullopt;
  }
  Entry entry;
  entry.id = std::move(id);
  entry.file = file;
  entry.name = key_string(keys.get(), kGroup, "Name");
  GText local(g_key_file_get_locale_string(keys.get(), kGroup, "Name", nullptr, nullptr));
  entry.local_name = local ? std::string(local.get()) : entry.name;
  gint argc = 0;
  gchar** argv = nullptr;
  const std::string exec = key_string(keys.get(), kGroup, "Exec");
  if (exec.empty() || !g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) return std::nullopt;
  entry.program = argv[0];
  for (gint i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.size() != 2 || arg[0] != '%') entry.plain = false;
  }
  g_strfreev(argv);
  entry.program_file = find_program(entry.program, environment);
  entry.visible = !key_true(keys.get(), kGroup, "NoDisplay");
  entry.terminal = key_true(keys.get(), kGroup, "Terminal");
  entry.categories = key_list(keys.get(), kGroup, "Categories");
  entry.mime_types = key_list(keys.get(), kGroup, "MimeType");
  return entry;
}

// Every application entry by precedence: the first folder that has an id decides what it is.
std::vector<Entry> read_entries(const LaunchEnvironment& environment) {
  std::vector<Entry> entries;
  std::set<std::string> taken;
  std::size_t seen = 0;
  for (const fs::path& data : environment.data_dirs) {
    const fs::path folder = data / "applications";
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (++seen > kMaxEntries) break;
      if (it.depth() >= kMaxEntryDepth) it.disable_recursion_pending();
      const fs::path& path = it->path();
      std::error_code type_ec;
      if (path.extension() != ".desktop" || !it->is_regular_file(type_ec)) continue;
      std::string id = path.lexically_relative(folder).string();
      std::replace(id.begin(), id.end(), '/', '-');
      found.emplace_back(std::move(id), path);
    }
    std::sort(found.begin(), found.end());
    for (auto& [id, path] : found) {
      if (taken.contains(id)) continue;
      bool masks = false;
      std::optional<Entry> entry = read_entry(path, id, environment, masks);
      if (masks) taken.insert(id);
      if (entry) entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

const Entry* entry_with_id(const std::vector<Entry>& entries, std::string_view id) {
  for (const Entry& entry : entries) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

const Entry* entry_named(const std::vector<Entry>& entries, std::string_view name) {
  const std::string wanted = unicode_lowercase(name);
  for (const Entry& entry : entries) {
    if (!entry.visible) continue;
    if (unicode_lowercase(entry.name) == wanted || unicode_lowercase(entry.local_name) == wanted) return &entry;
  }
  return nullptr;
}

// Of several entries that run the program, the one that starts it plainly speaks for it: an editor's
// preferences entry (Categories=Settings) must not make the editor's own windows a settings tool.
const Entry* entry_running(const std::vector<Entry>& entries, const fs::path& program) {
  const Entry* first = nullptr;
  for (const Entry& entry : entries) {
    if (!entry.visible || !entry.program_file || !same_file(*entry.program_file, program)) continue;
    if (entry.plain) return &entry;
    if (first == nullptr) first = &entry;
  }
  return first;
}

struct Associations {
  std::vector<std::string> defaults;
  std::vector<std::string> added;
  std::set<std::string> removed;
};

// What the mimeapps.list files say of the type, most important file first.
Associations associations_of(const std::string& type, const LaunchEnvironment& environment) {
  std::vector<fs::path> lists;
  for (const fs::path& config : environment.config_dirs) lists.push_back(config / "mimeapps.list");
  for (const fs::path& data : environment.data_dirs) lists.push_back(data / "applications" / "mimeapps.list");
  Associations out;
  for (const fs::path& list : lists) {
    KeyFile keys = load_key_file(list);
    if (!keys) continue;
    for (std::string& id : key_list(keys.get(), "Default Applications", type.c_str())) out.defaults.push_back(id);
    for (std::string& id : key_list(keys.get(), "Added Associations", type.c_str())) out.added.push_back(id);
    for (std::string& id : key_list(keys.get(), "Removed Associations", type.c_str())) out.removed.insert(id);
  }
  return out;
}

// The entry that opens documents of the type: the chosen default, else an added association, else the
// first entry that names the type, else one that names a type it belongs to.
const Entry* handler_of(const std::string& type, const std::vector<Entry>& entries,
                        const LaunchEnvironment& environment) {
  const Associations associations = associations_of(type, environment);
  for (const std::vector<std::string>* ids : {&associations.defaults, &associations.added}) {
    for (const std::string& id : *ids) {
      if (const Entry* entry = entry_with_id(entries, id)) return entry;
    }
  }
  for (bool exact : {true, false}) {
    for (const Entry& entry : entries) {
      if (associations.removed.contains(entry.id)) continue;
      for (const std::string& listed : entry.mime_types) {
        if (exact ? listed == type : g_content_type_is_a(type.c_str(), listed.c_str()) != FALSE) return &entry;
      }
    }
  }
  return nullptr;
}

// The first bytes of a regular file, read without waiting on whatever else took its place.
std::optional<std::string> read_head(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info{};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string head(kHeadBytes, '\0');
  std::size_t filled = 0;
  while (filled < head.size()) {
    const ssize_t got = ::read(fd.get(), head.data() + filled, head.size() - filled);
    if (got <= 0) break;
    filled += std::size_t(got);
  }
  head.resize(filled);
  return head;
}

std::optional<std::string> content_type_of(const fs::path& path, bool folder) {
  if (folder) return "inode/directory";
  const std::optional<std::string> head = read_head(path);
  if (!head) return std::nullopt;
  GText type(g_content_type_guess(path.c_str(), reinterpret_cast<const guchar*>(head->data()), head->size(), nullptr));
  if (!type) return std::nullopt;
  GText mime(g_content_type_get_mime_type(type.get()));
  return std::string(mime ? mime.get() : type.get());
}

LaunchPlan plan_of(const Entry& entry) {
  LaunchPlan plan;
  plan.entry = entry.file.string();
  std::string stem = entry.id;
  if (stem.ends_with(".desktop")) stem.resize(stem.size() - 8);
  plan.names = {stem, entry.name, entry.local_name, fs::path(entry.program).filename().string()};
  if (entry.program_file) {
    for (std::string& name : names_along_links(*entry.program_file)) plan.names.push_back(std::move(name));
  }
  plan.terminal = entry.terminal;
  plan.categories = entry.categories;
  return plan;
}

Error not_an_application(std::string why) { return Error(std::move(why), std::string(kNotAnApplication)); }

std::vector<fs::path> absolute_dirs(const char* variable, std::vector<fs::path> fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return fallback;
  std::vector<fs::path> out;
  std::string_view list = value;
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string_view item = list.substr(0, colon);
    // A relative entry (the working folder among them) is no place to look, as the XDG rules say.
    if (!item.empty() && item.front() == '/') out.emplace_back(item);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

// Browsers built on Chromium keep their pages off the accessibility bus unless asked at start: the
// environment variable registers the window, the switch fills it with the page's tree. Only a browser the
// program starts itself is asked; one the user started keeps running as it is.
constexpr std::string_view kRendererAccessibility = "--force-renderer-accessibility";
constexpr const char* kAccessibilityVariable = "ACCESSIBILITY_ENABLED";

bool chromium_program_name(std::string name) {
  static const std::set<std::string, std::less<>> kNames = {
      "chromium",       "chromium-browser",       "chrome",         "google-chrome",         "google-chrome-stable",
      "google-chrome-beta", "google-chrome-unstable", "brave",      "brave-browser",         "brave-browser-stable",
      "microsoft-edge", "microsoft-edge-stable",  "microsoft-edge-beta", "microsoft-edge-dev", "msedge",
      "vivaldi",        "vivaldi-stable",         "opera"};
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return kNames.contains(name);
}

// The entry's Exec with the renderer switch after its program, when that program (by its name or the
// name of a file a link on the way to it points at) is a Chromium browser; nothing otherwise. A wrapper
// that runs the browser (flatpak, env) is not asked: the switch would be its own argument.
std::optional<std::string> chromium_exec(const std::string& exec) {
  gint argc = 0;
  gchar** argv = nullptr;
  if (exec.empty() || !g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) return std::nullopt;
  const std::string program = argv[0];
  bool asked = false;
  for (gint i = 1; i < argc; ++i) asked = asked || std::string_view(argv[i]) == kRendererAccessibility;
  g_strfreev(argv);
  if (asked) return std::nullopt;
  std::vector<std::string> names{fs::path(program).filename().string()};
  if (auto file = find_program(program, launch_environment())) {
    for (std::string& name : names_along_links(*file)) names.push_back(std::move(name));
  }
  if (std::none_of(names.begin(), names.end(), chromium_program_name)) return std::nullopt;
  // The program is Exec's first word: quoted (with backslash escapes inside) or up to the first blank.
  std::size_t end = exec.find_first_not_of(" \t");
  if (exec[end] == '"') {
    for (++end; end < exec.size() && exec[end] != '"'; ++end) {
      if (exec[end] == '\\') ++end;
    }
    ++end;
  } else {
    end = exec.find_first_of(" \t", end);
  }
  if (end == std::string::npos || end > exec.size()) end = exec.size();
  std::string changed = exec.substr(0, end) + " " + std::string(kRendererAccessibility) + exec.substr(end);
  // Only a rewrite that leaves the program as it was and adds just the switch is used.
  if (!g_shell_parse_argv(changed.c_str(), &argc, &argv, nullptr)) return std::nullopt;
  const bool same = argc >= 2 && program == argv[0] && std::string_view(argv[1]) == kRendererAccessibility;
  g_strfreev(argv);
  if (!same) return std::nullopt;
  return changed;
}

using AppInfo = std::unique_ptr<GDesktopAppInfo, FreeWith<g_object_unref>>;
using LaunchContext = std::unique_ptr<GAppLaunchContext, FreeWith<g_object_unref>>;

}  // namespace

LaunchEnvironment launch_environment() {
  LaunchEnvironment environment;
  if (auto home = xdg_data_home()) environment.data_dirs.push_back(*home);
  for (fs::path& dir : absolute_dirs("XDG_DATA_DIRS", {"/usr/local/share", "/usr/share"})) {
    environment.data_dirs.push_back(std::move(dir));
  }
  if (auto home = xdg_config_home()) environment.config_dirs.push_back(*home);
  for (fs::path& dir : absolute_dirs("XDG_CONFIG_DIRS", {"/etc/xdg"})) environment.config_dirs.push_back(std::move(dir));
  environment.program_dirs = absolute_dirs("PATH", {});
  return environment;
}

Result<LaunchPlan> plan_launch(std::string_view raw, const LaunchEnvironment& environment) {
  const std::string target(trim_unicode_space(raw));
  if (target.empty()) return std::unexpected(not_an_application("nothing to launch"));
  const std::vector<Entry> entries = read_entries(environment);
  const bool path = target.find('/') != std::string::npos;
  if (!path) {
    if (const Entry* entry = entry_with_id(entries, target + ".desktop")) return plan_of(*entry);
    if (const Entry* entry = entry_named(entries, target)) return plan_of(*entry);
  }

  std::optional<fs::path> program;
  bool folder = false;
  if (path) {
    struct stat info{};
    if (!fs::path(target).is_absolute() || ::stat(target.c_str(), &info) != 0) {
      return std::unexpected(not_an_application("no file at that path"));
    }
    folder = S_ISDIR(info.st_mode);
    if (!folder && !S_ISREG(info.st_mode)) return std::unexpected(not_an_application("not a file or folder"));
    if (!folder && ::access(target.c_str(), X_OK) == 0) program = fs::path(target);
  } else {
    program = find_program(target, environment);
    if (!program) return std::unexpected(not_an_application("no desktop entry or program of that name"));
  }

  if (program) {
    if (const Entry* entry = entry_running(entries, *program)) {
      LaunchPlan plan = plan_of(*entry);
      for (std::string& name : names_along_links(*program)) plan.names.push_back(std::move(name));
      return plan;
    }
  }
  if (!folder && path) {
    const std::optional<std::string> head = read_head(target);
    if (!head) return std::unexpected(not_an_application("the file cannot be read"));
    if (head->starts_with("#!")) return std::unexpected(Error("a script", "script"));
  }
  // An executable only starts through an entry that names it.
  if (program) return std::unexpected(not_an_application("a program no desktop entry names"));

  const std::optional<std::string> type = content_type_of(target, folder);
  const Entry* handler = type ? handler_of(*type, entries, environment) : nullptr;
  if (handler == nullptr) return std::unexpected(not_an_application("no application opens it"));
  LaunchPlan plan = plan_of(*handler);
  plan.document = target;
  return plan;
}

WindowProgram describe_window_program(const std::vector<std::string>& entry_ids, const std::optional<fs::path>& program,
                                      const LaunchEnvironment& environment) {
  const std::vector<Entry> entries = read_entries(environment);
  const Entry* entry = nullptr;
  for (const std::string& id : entry_ids) {
    if (id.empty() || id.find('/') != std::string::npos) continue;
    if ((entry = entry_with_id(entries, id + ".desktop"))) break;
  }
  if (entry == nullptr && program) entry = entry_running(entries, *program);
  WindowProgram described;
  if (entry != nullptr) {
    LaunchPlan plan = plan_of(*entry);
    described.names = std::move(plan.names);
    described.terminal = plan.terminal;
    described.categories = std::move(plan.categories);
  }
  if (program) {
    for (std::string& name : names_along_links(*program)) described.names.push_back(std::move(name));
  }
  return described;
}

Status start_launch(const LaunchPlan& plan) {
  AppInfo info;
  LaunchContext context;
  if (KeyFile keys = load_key_file(plan.entry)) {
    if (auto exec = chromium_exec(key_string(keys.get(), "Desktop Entry", "Exec"))) {
      g_key_file_set_string(keys.get(), "Desktop Entry", "Exec", exec->c_str());
      info.reset(g_desktop_app_info_new_from_keyfile(keys.get()));
      context.reset(g_app_launch_context_new());
      g_app_launch_context_setenv(context.get(), kAccessibilityVariable, "1");
    }
  }
  if (!info) info.reset(g_desktop_app_info_new_from_filename(plan.entry.c_str()));
  if (!info) return std::unexpected(Error("the desktop entry " + plan.entry + " cannot be read"));
  // An application started for the user is the desktop's, not the program's: it neither reads the terminal
  // the program may have been started from nor writes its warnings into the program's own output, and it
  // runs in a session of its own, so that a Ctrl-C or a hang-up meant for the program (its terminal closing)
  // does not end it with the user's unsaved work.
  const UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const GSpawnChildSetupFunc own_session = [](gpointer) { ::setsid(); };
  GError* error = nullptr;
  gchar* uri = nullptr;
  if (!plan.document.empty()) {
    GFile* file = g_file_new_for_path(plan.document.c_str());
    uri = g_file_get_uri(file);
    g_object_unref(file);
  }
  GList uris{uri, nullptr, nullptr};
  const gboolean ok = g_desktop_app_info_launch_uris_as_manager_with_fds(
      info.get(), uri != nullptr ? &uris : nullptr, context.get(), G_SPAWN_SEARCH_PATH, own_session, nullptr, nullptr,
      nullptr, null.get(), null.get(), null.get(), &error);
  g_free(uri);
  if (ok) return {};
  std::string text = error != nullptr ? error->message : "launch failed";
  if (error != nullptr) g_error_free(error);
  return std::unexpected(Error(text));
}

}  // namespace tavrin::platform::x11
