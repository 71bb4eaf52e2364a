#include "capture/meeting_detect.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "capture/events.hpp"
#include "core/ascii.hpp"
#include "core/text.hpp"
#include "status_cells/cells.hpp"

namespace tavrin::capture {
namespace {

struct NativeApp {
  std::string_view name;
  std::string_view app;
};
constexpr std::array kNativeApps = std::to_array<NativeApp>({
    {"zoom", "Zoom"},
    {"teams", "Microsoft Teams"},
    {"msteams", "Microsoft Teams"},
    {"ms-teams", "Microsoft Teams"},
    {"teams-for-linux", "Microsoft Teams"},
    {"webex", "Webex"},
    {"atmgr", "Webex"},
    {"webexmta", "Webex"},
    {"ciscowebexstart", "Webex"},
    {"slack", "Slack Huddle"},
    {"discord", "Discord"},
    {"facetime", "FaceTime"},
    {"facetimeagent", "FaceTime"},
});

constexpr std::array<std::string_view, 12> kBrowsers = {"arc",     "brave",   "opera",       "chrome",
                                                        "msedge",  "safari",  "firefox",     "vivaldi",
                                                        "chromium", "firefox-esr", "google-chrome", "chromium-browser"};

constexpr std::string_view kMeetHost = "meet.google.com";
constexpr std::string_view kTeamsBusinessHost = "teams.microsoft.com";
struct Service {
  std::string_view host;
  std::string_view name;
};
constexpr std::array kServices = std::to_array<Service>({
    {kMeetHost, "Google Meet"},
    {"zoom.us", "Zoom"},
    {kTeamsBusinessHost, "Microsoft Teams"},
    {"teams.live.com", "Microsoft Teams"},
    {"whereby.com", "Whereby"},
    {"webex.com", "Webex"},
    {"meet.jit.si", "Jitsi Meet"},
});

constexpr std::array kPhrases = std::to_array<Service>({
    {"google meet", "Google Meet"},
    {kMeetHost, "Google Meet"},
    {"zoom meeting", "Zoom"},
    {"zoom webinar", "Zoom"},
    {"microsoft teams", "Microsoft Teams"},
    {kTeamsBusinessHost, "Microsoft Teams"},
    {"webex", "Webex"},
    {"slack huddle", "Slack Huddle"},
    {"discord", "Discord"},
});

constexpr std::array<std::string_view, 5> kMeetingWords = {"zoom", "webex", "facetime", "skype", "loom"};
constexpr std::array<std::string_view, 5> kTitleSeparators = {" - ", " \u2014 ", " \u2013 ", " | ", " \u00b7 "};
constexpr std::array<std::string_view, 19> kGenericTitles = {
    "meet",          "zoom",           "edge",           "teams",          "webex",
    "slack",         "brave",          "chrome",         "discord",        "firefox",
    "new tab",       "meeting",        "facetime",       "google meet",    "zoom meeting",
    "slack huddle",  "google chrome",  "microsoft edge", "microsoft teams"};

std::optional<std::string_view> native_app(std::string_view name) {
  for (const NativeApp& entry : kNativeApps) {
    if (entry.name == name) return entry.app;
  }
  return std::nullopt;
}

// Whether the character just before byte `at` (or the one starting at `at`) is a letter or digit of
// any script.
bool alphanumeric_at(std::string_view text, std::size_t at, bool before) {
  if (before) {
    if (at == 0) return false;
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    at = start;
  } else if (at >= text.size()) {
    return false;
  }
  std::size_t length = 0;
  const std::optional<char32_t> c = decode_utf8_at(text, at, length);
  return c && is_unicode_alphanumeric(*c);
}

std::optional<std::string> cut_title(const std::optional<std::string>& window_title) {
  if (!window_title) return std::nullopt;
  std::string_view title = trim_unicode_space(*window_title);
  std::size_t cut = title.size();
  for (std::string_view separator : kTitleSeparators) cut = std::min(cut, title.find(separator));
  title = trim_unicode_space(title.substr(0, cut));
  if (title.empty()) return std::nullopt;
  const std::string lowered = ascii_lower(title);
  if (std::ranges::find(kGenericTitles, lowered) != kGenericTitles.end()) return std::nullopt;
  return std::string(title);
}

std::optional<MeetingIdentity> process_identity(const MeetingEvidence& evidence, const std::string& name) {
  auto it = evidence.app_processes.find(name);
  if (it == evidence.app_processes.end()) return std::nullopt;
  return MeetingIdentity(it->second);
}

std::string read_small(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The numeric folders of `proc`.
std::vector<std::uint32_t> process_ids(const std::string& proc) {
  std::vector<std::uint32_t> pids;
  DIR* dir = ::opendir(proc.c_str());
  if (dir == nullptr) return pids;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    pids.push_back(static_cast<std::uint32_t>(std::stoul(std::string(name))));
  }
  ::closedir(dir);
  std::ranges::sort(pids);
  return pids;
}

std::optional<std::string> executable_stem(const std::string& proc, std::uint32_t pid) {
  std::error_code error;
  const std::filesystem::path exe =
      std::filesystem::read_symlink(proc + "/" + std::to_string(pid) + "/exe", error);
  if (error || exe.empty()) return std::nullopt;
  std::string name = exe.filename().string();
  // A replaced executable reads "<path> (deleted)".
  if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
  return evidence_app_name(name);
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot.
std::optional<std::uint64_t> start_ticks(const std::string& proc, std::uint32_t pid) {
  const std::string stat = read_small(proc + "/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // After the name: state is field 3, start time field 22.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

bool is_browser_process(std::string_view name) { return std::ranges::find(kBrowsers, name) != kBrowsers.end(); }

std::optional<std::string> meeting_service_for_host(std::string_view host) {
  for (const Service& service : kServices) {
    if (host == service.host ||
        (host.size() > service.host.size() && host.ends_with(service.host) &&
         host[host.size() - service.host.size() - 1] == '.')) {
      return std::string(service.name);
    }
  }
  return std::nullopt;
}

bool names_meeting_app(std::string_view app) {
  const std::string lowered = ascii_lower(app);
  for (std::string_view word : kMeetingWords) {
    for (std::size_t at = lowered.find(word); at != std::string::npos; at = lowered.find(word, at + 1)) {
      if (!alphanumeric_at(lowered, at, true) && !alphanumeric_at(lowered, at + word.size(), false)) return true;
    }
  }
  return false;
}

std::optional<std::string> meeting_app_label(std::string_view app, const std::optional<std::string>& title) {
  if (names_meeting_app(app)) return std::string(app);
  std::string text = ascii_lower(app);
  if (title && !title->empty()) text += " " + *title;
  text = ascii_lower(text);
  for (const Service& phrase : kPhrases) {
    if (text.find(phrase.host) != std::string::npos) return std::string(phrase.name);
  }
  return std::nullopt;
}

std::optional<std::string> meeting_url_from_address(std::string_view address) {
  std::string_view rest = trim_unicode_space(address);
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  }
  if (rest.starts_with("www.")) rest.remove_prefix(4);
  rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
  while (rest.ends_with('/')) rest.remove_suffix(1);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !meeting_service_for_host(rest.substr(0, slash))) return std::nullopt;
  return ascii_lower(rest);
}

std::optional<MeetingDetection> classify_meeting(const MeetingEvidence& evidence) {
  for (const auto* list : {&evidence.mic_apps, &evidence.camera_apps}) {
    for (const std::string& name : *list) {
      if (auto app = native_app(name)) {
        return MeetingDetection{.app = std::string(*app), .identity = process_identity(evidence, name)};
      }
    }
  }
  const bool browser = std::ranges::any_of(evidence.mic_apps, is_browser_process) ||
                       std::ranges::any_of(evidence.camera_apps, is_browser_process);
  if (browser) {
    MeetingDetection detection{.via_browser = true};
    std::optional<std::string> service;
    if (evidence.meeting_url) service = meeting_service_for_host(evidence.meeting_url->substr(0, evidence.meeting_url->find('/')));
    bool fallback = false;
    if (service) {
      detection.app = *service;
    } else if (auto label = meeting_app_label(evidence.foreground_app.value_or(""), evidence.window_title)) {
      detection.app = *label;
    } else {
      detection.app = "Browser";
      fallback = true;
    }
    if (!fallback) detection.title = cut_title(evidence.window_title);
    if (evidence.meeting_url) detection.identity = MeetingIdentity(*evidence.meeting_url);
    return detection;
  }
  for (const std::string& name : evidence.mic_apps) {
    if (std::ranges::find(evidence.camera_apps, name) == evidence.camera_apps.end()) continue;
    std::string app = name;
    if (!app.empty() && app[0] >= 'a' && app[0] <= 'z') app[0] = static_cast<char>(app[0] - 'a' + 'A');
    return MeetingDetection{.app = std::move(app), .identity = process_identity(evidence, name)};
  }
  return std::nullopt;
}

std::optional<MeetingDetection> MeetingLatch::update(Clock::time_point now, std::optional<MeetingDetection> detection) {
  std::lock_guard lock(mutex_);
  if (detection) {
    held_ = detection;
    last_seen_ = now;
    return detection;
  }
  if (last_seen_ && now - *last_seen_ < hold_) return held_;
  held_.reset();
  return std::nullopt;
}

std::string evidence_app_name(std::string_view binary) {
  std::string name = ascii_lower(trim_unicode_space(binary));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return std::string(trim_unicode_space(name));
}

MeetingEvidence collect_meeting_evidence(const MeetingEvidenceSources& sources) {
  MeetingEvidence evidence;
  auto names = [](const std::function<std::vector<std::string>()>& source) {
    std::vector<std::string> out;
    if (!source) return out;
    for (const std::string& binary : source()) {
      std::string name = evidence_app_name(binary);
      if (!name.empty()) out.push_back(std::move(name));
    }
    return out;
  };
  evidence.mic_apps = names(sources.microphone_users);
  evidence.camera_apps = names(sources.camera_users);
  std::set<std::string> all(evidence.mic_apps.begin(), evidence.mic_apps.end());
  all.insert(evidence.camera_apps.begin(), evidence.camera_apps.end());
  if (std::ranges::any_of(all, is_browser_process) && sources.browser_address) {
    if (auto address = sources.browser_address()) evidence.meeting_url = meeting_url_from_address(*address);
  }
  if (!all.empty() && sources.processes) evidence.app_processes = sources.processes({all.begin(), all.end()});
  if (sources.foreground_app) evidence.foreground_app = sources.foreground_app();
  // The window system's title as given: an X client may set any bytes, with blanks around them.
  if (sources.window_title) evidence.window_title = window_title(sources.window_title());
  return evidence;
}

std::vector<std::string> camera_users_in(const std::string& proc, std::uint32_t own_pid) {
  std::vector<std::string> users;
  for (std::uint32_t pid : process_ids(proc)) {
    if (pid == own_pid) continue;
    const std::string fd_dir = proc + "/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) continue;
    bool camera = false;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::error_code error;
      const auto target = std::filesystem::read_symlink(fd_dir + "/" + entry->d_name, error);
      if (!error && target.string().starts_with("/dev/video")) {
        camera = true;
        break;
      }
    }
    ::closedir(dir);
    if (!camera) continue;
    if (auto name = executable_stem(proc, pid); name && std::ranges::find(users, *name) == users.end()) {
      users.push_back(*name);
    }
  }
  return users;
}

std::map<std::string, ProcessIdentity> earliest_processes_in(const std::string& proc,
                                                            const std::vector<std::string>& names) {
  std::map<std::string, ProcessIdentity> earliest;
  for (std::uint32_t pid : process_ids(proc)) {
    auto name = executable_stem(proc, pid);
    if (!name || std::ranges::find(names, *name) == names.end()) continue;
    auto started = start_ticks(proc, pid);
    if (!started) continue;
    auto [it, inserted] = earliest.try_emplace(*name, ProcessIdentity{*started, pid});
    if (!inserted && *started < it->second.started) it->second = ProcessIdentity{*started, pid};
  }
  return earliest;
}

Task<std::optional<MeetingDetection>> detect_meeting(const MeetingEvidenceSources& sources, MeetingLatch& latch,
                                                     std::shared_ptr<const Clock> clock) {
  status::record_status_heartbeat(kMeetingDetectorCell);
  MeetingEvidence evidence;
  try {
    auto collect = [&sources] { return collect_meeting_evidence(sources); };
    evidence = co_await run_blocking(std::move(collect));
    status::record_status_ok(kMeetingDetectorCell);
  } catch (const std::exception& failure) {
    status::record_status_error(kMeetingDetectorCell, failure.what());
  }
  std::optional<MeetingDetection> classified = classify_meeting(evidence);
  co_return latch.update(clock->monotonic_now(), std::move(classified));
}

}  // namespace tavrin::capture
