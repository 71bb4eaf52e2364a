// tavrin-bridge: drives the running desktop program through its interface bridge. kHelp below is its whole
// usage; the protocol is in platform/framework/bridge.hpp.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/websocket.hpp"
#include "platform/framework/bridge.hpp"

namespace {

using nlohmann::json;
namespace fw = tavrin::platform::framework;

constexpr int kOk = 0;
constexpr int kErrorAnswer = 1;
constexpr int kUnreachable = 2;

// The most bytes read from a file or standard input for one argument: more than the bridge takes in one
// message.
constexpr std::size_t kMaxArgumentBytes = 64 * 1024 * 1024;

const char* const kSynopsis =
    "usage: tavrin-bridge <command> [json-args | @file | -]\n"
    "       tavrin-bridge --ui <kind> [value] [key=value ...]\n"
    "       tavrin-bridge --events\n"
    "       tavrin-bridge --commands\n"
    "       tavrin-bridge --help [command]\n";

const char* const kHelp =
    "\n"
    "Drives the running Tavrin desktop program through its interface bridge, as its interface would. The\n"
    "program says where it listens in bridge.json in its runtime folder ($XDG_RUNTIME_DIR/Tavrin, or\n"
    "~/.local/share/Tavrin/runtime without XDG_RUNTIME_DIR).\n"
    "\n"
    "  <command> [json-args]  calls one desktop command and prints its answer as one JSON line,\n"
    "                         {\"id\":1,\"ok\":true,\"result\":...} or {\"id\":1,\"ok\":false,\"error\":...}.\n"
    "                         json-args is a JSON object ({} when left out); @file reads it from a file,\n"
    "                         - from standard input (for arguments too long for a command line).\n"
    "                         A member {\"__channel\": n} opens a channel: each message the command posts\n"
    "                         on it is printed as one JSON line before the answer.\n"
    "  --ui <kind> [value] [key=value ...]\n"
    "                         sends one user action: tray-menu <item>, tray-icon <button>, window <op>,\n"
    "                         shortcut <keys>, deep-link <url>, or inspect (prints the windows, tray and\n"
    "                         notifications as they stand). A value that reads as JSON is sent as JSON,\n"
    "                         anything else as text; @file or - in a value's place reads it from a file\n"
    "                         or standard input.\n"
    "  --events               prints the program's events as they come, one JSON line each, until it ends.\n"
    "  --commands             lists every desktop command, one a line: its name, \"built\" or \"not\n"
    "                         available\" when this build has no body for it (it then answers so), and its\n"
    "                         arguments (\"name:text ?limit:u32\": ? marks an optional one).\n"
    "  -h, --help [command]   prints this text, or the arguments of one command.\n"
    "\n"
    "Examples:\n"
    "  tavrin-bridge get_window_zoom\n"
    "  tavrin-bridge change_window_zoom '{\"action\":\"in\"}'\n"
    "  tavrin-bridge extract_attachment_text @invoice.json\n"
    "  tavrin-bridge --ui tray-menu quit          (the tray's Exit)\n"
    "\n"
    "Exit codes: 0 the command succeeded; 1 it answered with an error; 2 no desktop program is running,\n"
    "it could not be reached, or the command line is wrong.\n";

int usage(const std::string& problem) {
  tavrin::print_stderr_line("tavrin-bridge: " + problem);
  std::fprintf(stderr, "%s(tavrin-bridge --help says more)\n", kSynopsis);
  return kUnreachable;
}

// A problem with the command line. One in an argument's file or standard input is told alone; any other
// with the synopsis.
struct UsageError {
  std::string text;
  bool in_input = false;
};

// The field a --ui kind's value goes into.
std::string value_key(const std::string& kind) {
  static const std::map<std::string, std::string> kKeys = {
      {"tray-menu", "item"}, {"tray-icon", "button"}, {"window", "op"}, {"shortcut", "keys"}, {"deep-link", "url"}};
  auto it = kKeys.find(kind);
  return it == kKeys.end() ? "value" : it->second;
}

// Where an argument's text comes from: the argument itself, a file (@file) or standard input (-).
class ArgumentSource {
 public:
  // The text `arg` stands for, and a name for it in messages.
  std::expected<std::pair<std::string, std::string>, UsageError> read(const std::string& arg) {
    if (arg == "-") {
      if (stdin_taken_) return std::unexpected(UsageError{"standard input (-) can be read only once"});
      stdin_taken_ = true;
      auto text = read_stdin();
      if (!text) return std::unexpected(UsageError{"cannot read standard input: " + text.error().what(), true});
      return std::pair{std::move(*text), std::string("standard input")};
    }
    if (arg.size() > 1 && arg[0] == '@') {
      auto text = tavrin::read_file(arg.substr(1), kMaxArgumentBytes);
      if (!text) return std::unexpected(UsageError{"cannot read " + arg + ": " + text.error().what(), true});
      return std::pair{std::move(*text), arg};
    }
    return std::pair{arg, std::string()};
  }

 private:
  static tavrin::Result<std::string> read_stdin() {
    std::string text;
    char buffer[64 * 1024];
    while (true) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tavrin::fail(tavrin::errno_error("read", errno));
      if (n == 0) return text;
      if (text.size() + static_cast<std::size_t>(n) > kMaxArgumentBytes) {
        return tavrin::fail("more than " + std::to_string(kMaxArgumentBytes) + " bytes");
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }

  bool stdin_taken_ = false;
};

// A --ui value: JSON when it reads as JSON, else text. Read from a file or standard input, the line end
// that closes it is not part of it.
std::expected<json, UsageError> ui_value(ArgumentSource& source, const std::string& arg) {
  auto read = source.read(arg);
  if (!read) return std::unexpected(read.error());
  std::string text = std::move(read->first);
  if (!read->second.empty()) {
    if (text.ends_with('\n')) text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
  }
  auto value = tavrin::parse_json(text);
  return value ? std::move(*value) : json(std::move(text));
}

std::expected<json, UsageError> ui_message(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::unexpected(UsageError{"--ui needs a kind"});
  ArgumentSource source;
  json message{{"ui", args[1]}};
  for (std::size_t i = 2; i < args.size(); ++i) {
    auto eq = args[i].find('=');
    if (i == 2 && eq == std::string::npos) {
      auto value = ui_value(source, args[i]);
      if (!value) return std::unexpected(value.error());
      message[value_key(args[1])] = std::move(*value);
      continue;
    }
    if (eq == std::string::npos || eq == 0) return std::unexpected(UsageError{"expected key=value, got " + args[i]});
    auto value = ui_value(source, args[i].substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    message[args[i].substr(0, eq)] = std::move(*value);
  }
  return message;
}

std::expected<json, UsageError> command_message(const std::vector<std::string>& args) {
  if (args.size() > 2) return std::unexpected(UsageError{"too many arguments"});
  json command_args = json::object();
  if (args.size() == 2) {
    ArgumentSource source;
    auto read = source.read(args[1]);
    if (!read) return std::unexpected(read.error());
    const std::string what = read->second.empty() ? "json-args" : read->second;
    auto parsed = tavrin::parse_json(read->first);
    const bool in_input = !read->second.empty();
    if (!parsed) return std::unexpected(UsageError{what + " is not JSON: " + parsed.error().what(), in_input});
    if (!parsed->is_object()) return std::unexpected(UsageError{what + " must be a JSON object", in_input});
    command_args = std::move(*parsed);
  }
  return json{{"cmd", args[0]}, {"args", std::move(command_args)}};
}

struct Outcome {
  int code = kOk;
  std::string message;  // for standard error
  std::string answer;   // the answer as it arrived
};

// Connects and shows the token; the error is what a person should read.
tavrin::Task<tavrin::Result<std::unique_ptr<tavrin::WebSocketConnection>>> open_bridge() {
  auto path = fw::bridge_file_path();
  if (!path) co_return tavrin::fail(path.error());
  auto info = fw::read_bridge_file(*path);
  if (!info) {
    if (info.error().code() == "not_found") co_return tavrin::fail(std::string("no desktop program is running"));
    co_return tavrin::fail(info.error());
  }
  tavrin::WebSocketClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  // A raw answer travels as base64: a 25 MiB artifact version takes about 35 MB.
  options.max_message_size = 64 * 1024 * 1024;
  auto ws = co_await tavrin::websocket_connect(info->url(), options);
  if (!ws) co_return tavrin::fail(ws.error().add_context("cannot reach the desktop program"));
  // Built outside the co_await: GCC 12 mishandles brace-initialised temporaries inside one.
  json hello = json::object();
  hello["token"] = info->token;
  auto sent = co_await (*ws)->send_text(hello.dump());
  if (!sent) co_return tavrin::fail(sent.error().add_context("cannot reach the desktop program"));
  co_return std::move(*ws);
}

// Sends one request with id 1 and answers its answer; channel messages are printed as they come.
tavrin::Task<Outcome> request(json message) {
  auto ws = co_await open_bridge();
  if (!ws) co_return Outcome{kUnreachable, ws.error().what(), {}};
  message["id"] = 1;
  if (auto sent = co_await (*ws)->send_text(message.dump()); !sent) {
    co_return Outcome{kUnreachable, sent.error().what(), {}};
  }
  while (true) {
    auto text = co_await (*ws)->receive_text();
    if (!text) co_return Outcome{kUnreachable, "the desktop program closed the connection before answering", {}};
    auto answer = tavrin::parse_json(*text).value_or(json());
    if (answer.is_object() && answer.contains("channel") && answer.contains("message")) {
      // Members in the order the command gave them.
      auto posted = tavrin::parse_ordered_json(*text).value_or(nlohmann::ordered_json());
      std::printf("%s\n", posted["message"].dump(-1, ' ', false, json::error_handler_t::replace).c_str());
      std::fflush(stdout);
      continue;
    }
    if (!answer.is_object() || answer.contains("event") || answer.value("id", json()) != json(1)) continue;
    ignore_error(co_await (*ws)->close(), "the answer is in hand; the program ends the connection either way");
    co_return Outcome{answer.value("ok", false) ? kOk : kErrorAnswer, {}, std::move(*text)};
  }
}

tavrin::Task<Outcome> print_events() {
  auto ws = co_await open_bridge();
  if (!ws) co_return Outcome{kUnreachable, ws.error().what(), {}};
  while (true) {
    auto text = co_await (*ws)->receive_text();
    if (!text) co_return Outcome{kOk, {}, {}};
    auto message = tavrin::parse_json(*text).value_or(json());
    if (!message.is_object() || !message.contains("event")) continue;
    std::printf("%s\n", text->c_str());
    std::fflush(stdout);
  }
}

struct Listed {
  std::string name;
  bool built = false;
  std::string args;
};

// The command list's entries by name; none when the answer is not a list.
std::optional<std::vector<Listed>> listed_commands(const std::string& answer) {
  auto parsed = tavrin::parse_json(answer).value_or(json());
  const json& result = parsed.is_object() ? parsed.value("result", json()) : json();
  if (!result.is_array()) return std::nullopt;
  std::vector<Listed> commands;
  for (const auto& entry : result) {
    if (!entry.is_object() || !entry.value("name", json()).is_string()) return std::nullopt;
    const json args = entry.value("args", json());
    commands.push_back({entry["name"].get<std::string>(), entry.value("built", false),
                        args.is_string() ? args.get<std::string>() : std::string()});
  }
  std::sort(commands.begin(), commands.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return commands;
}

// The command list's answer as lines of name, state and arguments, by name; false when it is not a list.
bool print_command_list(const std::string& answer) {
  auto commands = listed_commands(answer);
  if (!commands) return false;
  std::size_t width = 0;
  for (const Listed& command : *commands) width = std::max(width, command.name.size());
  for (const Listed& command : *commands) {
    std::string line = command.name + std::string(width - command.name.size(), ' ') + "  " +
                       (command.built ? "built" : "not available");
    if (!command.args.empty()) line += std::string(command.built ? 10 : 2, ' ') + command.args;
    std::printf("%s\n", line.c_str());
  }
  return true;
}

// One command's arguments, as --help <command> shows them; false when the program has no such command.
bool print_command_help(const std::string& answer, const std::string& name) {
  auto commands = listed_commands(answer);
  if (!commands) return false;
  for (const Listed& command : *commands) {
    if (command.name != name) continue;
    std::printf("%s%s\n", command.name.c_str(), command.built ? "" : " (not available in this build)");
    if (command.args.empty()) {
      std::printf("  takes no arguments: tavrin-bridge %s\n", command.name.c_str());
      return true;
    }
    std::printf("  arguments (a JSON object; ? marks an optional one, [T] a list, {Record|...} an object):\n");
    if (command.args.find('~') != std::string::npos) {
      std::printf("  (a record may also be a list of its values, which may end before its members marked ~)\n");
    }
    std::string_view rest(command.args);
    while (!rest.empty()) {
      // Arguments are separated by spaces outside brackets.
      std::size_t depth = 0, end = 0;
      for (; end < rest.size(); ++end) {
        const char c = rest[end];
        if (c == '[' || c == '{' || c == '(' || c == '<') ++depth;
        if ((c == ']' || c == '}' || c == ')' || c == '>') && depth > 0) --depth;
        if (c == ' ' && depth == 0) break;
      }
      std::printf("    %.*s\n", static_cast<int>(end), rest.data());
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return true;
  }
  tavrin::print_stderr_line("tavrin-bridge: no command named " + name + " (tavrin-bridge --commands lists them)");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("no command given");
  const bool command_help = (args[0] == "--help" || args[0] == "-h") && args.size() == 2;
  if ((args[0] == "--help" || args[0] == "-h") && !command_help) {
    std::fputs(kSynopsis, stdout);
    std::fputs(kHelp, stdout);
    return kOk;
  }

  if (args[0] == "--events") {
    if (args.size() != 1) return usage("--events takes no arguments");
    Outcome outcome = tavrin::run_current_thread(print_events());
    if (!outcome.message.empty()) tavrin::print_stderr_line("tavrin-bridge: " + outcome.message);
    return outcome.code;
  }

  const bool list = args[0] == "--commands" || command_help;
  std::expected<json, UsageError> message;
  if (list) {
    if (args.size() != 1 && !command_help) return usage("--commands takes no arguments");
    message = json{{"list", "commands"}};
  } else if (args[0] == "--ui") {
    message = ui_message(args);
  } else if (args[0].starts_with("-")) {
    return usage("unknown option " + args[0]);
  } else {
    message = command_message(args);
  }
  if (!message && message.error().in_input) {
    tavrin::print_stderr_line("tavrin-bridge: " + message.error().text);
    return kUnreachable;
  }
  if (!message) return usage(message.error().text);

  Outcome outcome = tavrin::run_current_thread(request(std::move(*message)));
  if (!outcome.message.empty()) tavrin::print_stderr_line("tavrin-bridge: " + outcome.message);
  if (outcome.answer.empty()) return outcome.code;
  if (command_help && outcome.code == kOk) {
    auto commands = listed_commands(outcome.answer);
    const bool known = commands && std::any_of(commands->begin(), commands->end(),
                                               [&](const Listed& command) { return command.name == args[1]; });
    if (print_command_help(outcome.answer, args[1])) return known ? kOk : kErrorAnswer;
  }
  if (list && outcome.code == kOk && print_command_list(outcome.answer)) return kOk;
  // Printed as received, so members keep the order the command gave them.
  std::printf("%s\n", outcome.answer.c_str());
  return outcome.code;
}
