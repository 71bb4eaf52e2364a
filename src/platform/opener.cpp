#include "platform/opener.hpp"

#include <cstdlib>
#include <map>
#include <string>

#include "platform/process.hpp"
#include "platform/session_bus.hpp"

namespace tavrin::platform {

std::string opener_program(BuildKind build, const char* override_program) {
  const bool overridden = build == BuildKind::development && override_program != nullptr && override_program[0] != '\0';
  return overridden ? override_program : "xdg-open";
}

std::optional<std::vector<std::string>> browser_command(const char* browser, std::string_view target) {
  if (browser == nullptr || !(target.starts_with("https://") || target.starts_with("http://"))) return std::nullopt;
  std::string_view entry(browser);
  entry = entry.substr(0, entry.find(':'));
  while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
  while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
  if (entry.empty()) return std::nullopt;
  std::vector<std::string> words;
  if (entry.find("%s") == std::string_view::npos) return std::vector<std::string>{std::string(entry), std::string(target)};
  for (std::size_t at = 0; at < entry.size();) {
    const std::size_t end = std::min(entry.find(' ', at), entry.size());
    if (end > at) {
      std::string word(entry.substr(at, end - at));
      words.push_back(word == "%s" ? std::string(target) : std::move(word));
    }
    at = end + 1;
  }
  return words;
}

std::vector<std::string> opener_command(std::string_view target) {
  const std::string program = opener_program(compiled_build_kind(), std::getenv("TAVRIN_OPENER"));
  if (program == "xdg-open") {
    if (auto command = browser_command(std::getenv("BROWSER"), target)) return std::move(*command);
  }
  return {program, std::string(target)};
}

Status open_with_system_handler(std::string_view target) {
  if (target.empty() || target.front() == '-') return fail("invalid target to open", "invalid_input");
  std::vector<std::string> command = opener_command(target);
  ProcessOptions options;
  options.program = command.front();
  options.args.assign(command.begin() + 1, command.end());
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::null;
  options.breakaway = true;
  // Without a session bus, xdg-open's desktop probe (dbus-send) and GLib in what it starts would each start
  // one (dbus-launch --autolaunch) on a display, and that bus outlives the opener and this program:
  // "disabled:" says there is none to start.
  if (!session_bus_address()) {
    std::map<std::string, std::string> env = process_environment();
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    options.env = std::move(env);
  }
  TAVRIN_ASSIGN_OR_RETURN(ChildProcess child, spawn_process(options), "open with the system handler");
  return {};
}

}  // namespace tavrin::platform
