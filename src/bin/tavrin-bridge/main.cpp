// tavrin-bridge: drives the running desktop program through its interface bridge. kHelp below is its whole
// usage; the protocol is in platform/framework/bridge.hpp.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/http_environment.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/timing_overrides.hpp"
#include "core/user_error.hpp"
#include "core/websocket.hpp"
#include "platform/framework/bridge.hpp"
#include "platform/process.hpp"

namespace {

using nlohmann::json;
namespace fw = tavrin::platform::framework;

constexpr int kOk = 0;
constexpr int kErrorAnswer = 1;
// Apart from a wrong command line, so that a script waiting for the program to come up stops on a typo.
constexpr int kUsage = 2;
constexpr int kUnreachable = 3;

// The most bytes read from a file or standard input for one argument: more than the bridge takes in one
// message.
constexpr std::size_t kMaxArgumentBytes = 64 * 1024 * 1024;

const char* const kSynopsis =
    "usage: tavrin-bridge <command> [json-args | @file | -]\n"
    "       tavrin-bridge --chat [--thread <id>] [--model <provider>/<model>]\n"
    "                            <message | @file | ->\n"
    "       tavrin-bridge --ui <kind> [value] [key=value ...]\n"
    "       tavrin-bridge --events\n"
    "       tavrin-bridge --commands\n"
    "       tavrin-bridge --help [command]\n";

const char* const kHelp =
    "\n"
    "Drives the running Tavrin desktop program through its interface bridge, as its\n"
    "interface would. The program says where it listens in bridge.json in its runtime\n"
    "folder ($XDG_RUNTIME_DIR/Tavrin, or ~/.local/share/Tavrin/runtime without\n"
    "XDG_RUNTIME_DIR).\n"
    "\n"
    "  <command> [json-args]  calls one desktop command and prints its answer as one\n"
    "                         JSON line, {\"id\":1,\"ok\":true,\"result\":...} or\n"
    "                         {\"id\":1,\"ok\":false,\"error\":...}. json-args is a JSON\n"
    "                         object ({} when left out); @file reads it from a file,\n"
    "                         - from standard input (for arguments too long for a\n"
    "                         command line, and for a token or key, which every\n"
    "                         user of the machine can read on a command line). A\n"
    "                         member {\"__channel\": n} opens a channel: each\n"
    "                         message the command posts on it is printed as one\n"
    "                         JSON line before the answer. On a\n"
    "                         terminal, an answer slower than 2 s is awaited in one\n"
    "                         line on standard error that counts the seconds; Ctrl-C\n"
    "                         then stops the waiting, not the command.\n"
    "  --chat [--thread <id>] [--model <provider>/<model>] <message | @file | ->\n"
    "                         asks in a chat and prints the answer as plain text\n"
    "                         while it streams. Without --thread it starts a new chat\n"
    "                         and says on standard error how to go on with it. The\n"
    "                         model is a provider's id and one of its models (by\n"
    "                         default tavrin/auto, the built-in provider's own\n"
    "                         route); a chat gone on with answers with the model it\n"
    "                         keeps, and another --model is refused. A question or\n"
    "                         approval the agent asks for is shown with the command\n"
    "                         that answers it; a failed turn says why on standard\n"
    "                         error. The question and the answer are kept in the\n"
    "                         chat's history, as the desktop's chat view keeps its\n"
    "                         turns (a turn that failed or was stopped keeps its\n"
    "                         question and what came, and a new chat its question\n"
    "                         from before its turn; one refused before it began, in a\n"
    "                         chat gone on with, keeps nothing). While no word of the\n"
    "                         answer comes it says how long it has waited, and it\n"
    "                         stops waiting after 120 s of silence (exit code 1);\n"
    "                         then, or at Ctrl-C, it interrupts the turn before it\n"
    "                         ends. A provider the program does not know is refused,\n"
    "                         naming the known ones, and so is a --thread that names\n"
    "                         no stored chat.\n"
    "  --ui <kind> [value] [key=value ...]\n"
    "                         sends one user action: tray-menu <item>, tray-icon\n"
    "                         <button>, window <op>, shortcut <keys>, deep-link\n"
    "                         <url>, or inspect (prints the windows, tray and\n"
    "                         notifications as they stand). A value that reads as\n"
    "                         JSON is sent as JSON, anything else as text; @file or -\n"
    "                         in a value's place reads it from a file or standard\n"
    "                         input.\n"
    "  --events               prints the program's events as they come, one JSON line\n"
    "                         each, until it ends.\n"
    "  --commands             lists every desktop command, one a line: its name,\n"
    "                         \"built\" or \"not available\" when this build has no body\n"
    "                         for it (it then answers so), and its arguments\n"
    "                         (\"name:text ?limit:u32\": ? marks an optional one). With\n"
    "                         no program running, the Tavrin program beside the\n"
    "                         bridge gives the list.\n"
    "  -h, --help [command]   prints this text, or the arguments of one command.\n"
    "\n"
    "Examples:\n"
    "  tavrin-bridge get_window_zoom\n"
    "  tavrin-bridge change_window_zoom '{\"action\":\"in\"}'\n"
    "  tavrin-bridge extract_attachment_text @invoice.json\n"
    "  tavrin-bridge --chat 'Plan a weekend in Lisbon'\n"
    "  tavrin-bridge --ui tray-menu quit          (the tray's Exit)\n"
    "\n"
    "Exit codes: 0 the command succeeded (complete_oauth_sign_in, clear_auth_token\n"
    "and reset_credential_storage restart the program and answer null, unless the\n"
    "restart closes the connection first; delete_timeline_data succeeds by restarting\n"
    "it, which then gives no answer; standard error says so when none comes); 1 it\n"
    "answered with an error, whose answer standard output still gets while standard\n"
    "error names the command, the program's text and, where the bridge knows it, what\n"
    "to do (or test_custom_mcp_server's report says the server failed its test, or\n"
    "replay_workflow's replay did not run whole, its status not \"success\", which\n"
    "standard error then says in one line); 2 the command line is wrong; 3 no desktop\n"
    "program is running or it could not be reached (one that is restarting, after a\n"
    "sign-in or sign-out, is waited for up to 30 s).\n";

int usage(const std::string& problem) {
  tavrin::print_stderr_line("tavrin-bridge: " + problem);
  std::fprintf(stderr, "%s(tavrin-bridge --help says more)\n", kSynopsis);
  return kUsage;
}

// Says a message on standard error: its first line after the program's name, the lines after it (hints,
// indented) as they are.
void tell(const std::string& message) {
  std::size_t start = 0;
  for (bool first = true; start <= message.size(); first = false) {
    const std::size_t end = std::min(message.find('\n', start), message.size());
    tavrin::print_stderr_line((first ? "tavrin-bridge: " : "") + message.substr(start, end - start));
    start = end + 1;
  }
}

// A problem with the command line. One in an argument's file or standard input is told alone; any other
// with the synopsis.
struct UsageError {
  std::string text;
  bool in_input = false;
  // The command whose arguments are wrong: told alone, with where its arguments are listed.
  std::string command = {};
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
  // A misspelt kind is a wrong command line, as a missing one is: the program would only refuse it.
  if (args[1] != "inspect" && value_key(args[1]) == "value") {
    return std::unexpected(UsageError{"unknown user action: " + tavrin::short_excerpt(args[1], tavrin::kQuotedInputBytes) +
                                      " (valid: deep-link <url>, inspect, shortcut <keys>, tray-icon <button>, "
                                      "tray-menu <item>, window <op>)"});
  }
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
  // A menu click names its item; the program would refuse it, but a command line short of a word is ours.
  if (args[1] == "tray-menu" && !message.contains("item")) {
    return std::unexpected(
        UsageError{"--ui tray-menu needs an item: tavrin-bridge --ui tray-menu <item> (tavrin-bridge --ui inspect "
                   "lists the tray's menu)"});
  }
  // So does any other action short of the value it acts with (a window op, a button, keys, a link).
  if (const std::string key = value_key(args[1]); key != "value" && !message.contains(key)) {
    const std::string what = key == "op" ? "an op" : key == "keys" ? "its keys" : "a " + key;
    return std::unexpected(
        UsageError{"--ui " + args[1] + " needs " + what + ": tavrin-bridge --ui " + args[1] + " <" + key + ">"});
  }
  return message;
}

// A command's message, and its arguments' text as the user gave it (empty for none), which is what goes to
// the program: it judges the arguments itself, a member given twice among them too.
struct CommandMessage {
  json message;
  std::string args_text = {};
};

std::expected<CommandMessage, UsageError> command_message(const std::vector<std::string>& args) {
  if (args.size() > 2) return std::unexpected(UsageError{"too many arguments"});
  json command_args = json::object();
  std::string args_text;
  if (args.size() == 2) {
    ArgumentSource source;
    auto read = source.read(args[1]);
    if (!read) return std::unexpected(read.error());
    const std::string what = read->second.empty() ? "json-args" : read->second;
    // An empty file or pipe is told apart from broken JSON: the parser's words for it say nothing useful.
    if (read->first.find_first_not_of(" \t\r\n") == std::string::npos) {
      return std::unexpected(
          UsageError{what + " is empty: give the arguments as a JSON object ({} when there are none)", true, args[0]});
    }
    auto parsed = tavrin::parse_json(read->first);
    if (!parsed) return std::unexpected(UsageError{what + " is not JSON: " + parsed.error().what(), true, args[0]});
    if (!parsed->is_object()) return std::unexpected(UsageError{what + " must be a JSON object", true, args[0]});
    command_args = std::move(*parsed);
    args_text = std::move(read->first);
    // A byte order mark the reader skipped at the start of a file would break the message it goes into.
    if (args_text.starts_with("\xEF\xBB\xBF")) args_text.erase(0, 3);
  }
  return CommandMessage{json{{"cmd", args[0]}, {"args", std::move(command_args)}}, std::move(args_text)};
}

struct Outcome {
  int code = kOk;
  std::string message;  // for standard error
  std::string answer;   // the answer as it arrived
  std::string footer = {};  // for standard error after the message: where to go on from
  int signal = 0;           // the signal that stopped the wait ("stopped")
  bool restarted = false;   // the program began a restart instead of answering
};

// Whether the program behind the bridge file has begun a restart (it marks the file so before it closes
// its connections).
bool program_restarting() {
  auto path = fw::bridge_file_path();
  if (!path) return false;
  auto info = fw::read_bridge_file(*path);
  return !info && info.error().code() == "restarting";
}

// The commands whose success ends in a restart of the program, which then never answers them.
bool restarts_on_success(const std::string& command) {
  return command == "complete_oauth_sign_in" || command == "clear_auth_token" ||
         command == "reset_credential_storage" || command == "delete_timeline_data";
}

// What the bridge's connections reach the program with: the HTTP environment read once at start-up, with
// the process's one record of the extra CA file's certificates.
// How long a connection waits for a program that is restarting to listen again, and how often it looks
// (TAVRIN_TIMINGS may shorten both).
struct RestartTimings {
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds limit{30'000};
};
constexpr tavrin::TimingMember<RestartTimings> kRestartTimingMembers[] = {
    {"bridge_restart_poll_ms", &RestartTimings::poll},
    {"bridge_restart_limit_ms", &RestartTimings::limit},
};

// A timings record as TAVRIN_TIMINGS shortens it (as it does the program's waits); the defaults without it.
template <class Record, class Members>
Record bridge_timings(const Members& members) {
  const char* text = std::getenv("TAVRIN_TIMINGS");
  if (text == nullptr || *text == '\0') return {};
  auto overrides = tavrin::TimingOverrides::parse(text);
  if (!overrides) return {};
  return overrides->shortened<Record>(members);
}

RestartTimings restart_timings() {
  RestartTimings timings = bridge_timings<RestartTimings>(kRestartTimingMembers);
  timings.poll = std::max(timings.poll, std::chrono::milliseconds(1));
  return timings;
}

struct BridgeContext {
  tavrin::HttpEnvironment http;
  RestartTimings restart;
};

// The process that wrote the bridge file, when it has ended (killed, or crashed) and left the file behind.
std::optional<long long> ended_writer(const std::filesystem::path& path) {
  auto text = tavrin::read_file(path, 64 * 1024);
  if (!text) return std::nullopt;
  const json file = tavrin::parse_json(*text).value_or(json());
  const json pid = file.is_object() ? file.value("pid", json()) : json();
  if (!pid.is_number_integer()) return std::nullopt;
  const long long id = pid.get<long long>();
  if (id <= 0 || id > std::numeric_limits<pid_t>::max()) return std::nullopt;
  if (::kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH) return std::nullopt;
  return id;
}

// Connects and shows the token; the error is what a person should read.
tavrin::Task<tavrin::Result<std::unique_ptr<tavrin::WebSocketConnection>>> open_bridge(const BridgeContext& bridge) {
  auto path = fw::bridge_file_path();
  if (!path) co_return tavrin::fail(path.error());
  // Another user's file would send this user's commands, and the arguments they carry, to that user's
  // program (or to whatever listens on the port it names).
  struct stat st{};
  const bool seen = ::lstat(path->c_str(), &st) == 0;
  const int unseen = seen ? 0 : errno;
  if (seen && st.st_uid != ::geteuid()) {
    co_return tavrin::fail(path->string() + " belongs to user " + std::to_string(st.st_uid) + ", not to you (user " +
                           std::to_string(::geteuid()) +
                           "), so the bridge does not connect to the program it names\n"
                           "  start Tavrin as yourself, or point XDG_RUNTIME_DIR at your own runtime folder");
  }
  // A folder closed to this user is another user's (an XDG_RUNTIME_DIR inherited through su, say).
  if (unseen == EACCES) {
    co_return tavrin::fail(path->string() + " is in a folder closed to you (user " + std::to_string(::geteuid()) +
                           "), another user's, so the bridge cannot reach a program of yours there\n"
                           "  start Tavrin as yourself, or point XDG_RUNTIME_DIR at your own runtime folder");
  }
  auto info = fw::read_bridge_file(*path);
  // A program that is restarting (after a sign-in, say) writes the file anew once it listens again.
  for (auto waited = std::chrono::milliseconds(0); !info && info.error().code() == "restarting";
       waited += bridge.restart.poll) {
    if (std::optional<long long> ended = ended_writer(*path)) {
      co_return tavrin::fail("no desktop program is running: the one that wrote " + path->string() + " (process " +
                             std::to_string(*ended) +
                             ") ended while restarting\n  start it with Tavrin (scripts/run in a checkout), then try "
                             "again; it replaces the file");
    }
    if (waited >= bridge.restart.limit) {
      co_return tavrin::fail("the desktop program began a restart and has not come back within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) +
                             " s\n  its log (tavrin.log) says what holds it; if it does not come back, end it and start "
                             "Tavrin again");
    }
    co_await tavrin::sleep_for(bridge.restart.poll);
    info = fw::read_bridge_file(*path);
  }
  if (!info) {
    if (info.error().code() == "not_found") {
      co_return tavrin::fail(std::string("no desktop program is running\n"
                                         "  start it with Tavrin (scripts/run in a checkout), then try again"));
    }
    if (info.error().code() == "invalid_input") {
      co_return tavrin::fail(info.error().what() +
                             "\n  if no Tavrin is running, remove the file; a Tavrin that starts writes it anew");
    }
    co_return tavrin::fail(info.error());
  }
  tavrin::WebSocketClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  // A raw answer travels as base64: a 25 MiB artifact version takes about 35 MB.
  options.max_message_size = 64 * 1024 * 1024;
  options.extra_ca_file = bridge.http.extra_ca_file;
  options.ca_files = bridge.http.ca_files;
  auto ws = co_await tavrin::websocket_connect(info->url(), options);
  if (!ws) {
    if (std::optional<long long> ended = ended_writer(*path)) {
      co_return tavrin::fail("no desktop program is running: the one that wrote " + path->string() + " (process " +
                             std::to_string(*ended) +
                             ") has ended\n  start it with Tavrin (scripts/run in a checkout), then try again; it "
                             "replaces the file");
    }
    co_return tavrin::fail(ws.error().add_context("cannot reach the desktop program").what() + "\n  " +
                           path->string() +
                           " names a program that does not answer: if Tavrin has ended, start it again (it "
                           "replaces the file)");
  }
  // Built outside the co_await: GCC 12 mishandles brace-initialised temporaries inside one.
  json hello = json::object();
  hello["token"] = info->token;
  auto sent = co_await (*ws)->send_text(hello.dump());
  if (!sent) co_return tavrin::fail(sent.error().add_context("cannot reach the desktop program"));
  co_return std::move(*ws);
}

// What a command posts on its channel, members in the order the command gave them.
using OnPosted = std::function<void(const nlohmann::ordered_json& posted)>;

// A JSON line as printed: the same JSON, with DEL and the C1 controls (U+0080 to U+009F, which a terminal may
// take for an escape sequence) written as \u escapes as JSON already writes the C0 ones. They can stand only
// inside a string, where the escape means the same character.
std::string json_line_for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0x7f) {
      out += "\\u007f";
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += "\\u00";
      out += kHex[next >> 4];
      out += kHex[next & 0xf];
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void print_json_line(std::string_view text) {
  std::printf("%s\n", json_line_for_terminal(text).c_str());
  std::fflush(stdout);
}

void print_posted(const nlohmann::ordered_json& posted) {
  print_json_line(posted.dump(-1, ' ', false, json::error_handler_t::replace));
}

// What a request waiting on a slow answer does meanwhile: every `notice` without a message from the
// program it calls `waiting` with the time since the last one; once that passes `limit` it gives up,
// unless `paused` says the wait is the user's own (an approval asked for).
struct Watch {
  std::chrono::milliseconds notice{0};
  std::chrono::milliseconds limit{0};
  std::function<void(std::chrono::seconds)> waiting;
  std::function<bool()> paused;
  // Called when a message comes, before it is handled.
  std::function<void()> heard = {};
  // Whether Ctrl-C, SIGTERM and a closed terminal's SIGHUP end the request (code "stopped") rather than the bridge.
  bool stops_on_signal = true;
  // Asked after each posted message: true ends the request as a SIGPIPE would (code "stopped"), when what
  // it printed can no longer be read.
  std::function<bool()> abandoned = {};
};

// Ends once the watch gives up on the program's silence since `since`. The notices keep to a grid from
// `since`: the program's events, which are not for the request and restart this wait, neither put them off
// nor count as an answer.
tavrin::Task<void> watch_silence(const Watch& watch, std::chrono::steady_clock::time_point since) {
  const tavrin::Clock& clock = tavrin::real_clock();
  while (true) {
    const auto so_far = clock.monotonic_now() - since;
    co_await tavrin::sleep_for((so_far / watch.notice + 1) * watch.notice - so_far);
    const auto silent = clock.monotonic_now() - since;
    if (watch.paused && watch.paused()) continue;
    if (silent >= watch.limit) co_return;
    watch.waiting(std::chrono::duration_cast<std::chrono::seconds>(silent));
  }
}

// Ends with the signal that asks the bridge to stop (Ctrl-C, a kill's SIGTERM, a closed terminal's SIGHUP),
// answering its number; a wait cancelled because the answer came first ends as well.
tavrin::Task<int> stop_signal(boost::asio::signal_set& signals) {
  auto [ignored, number] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return number;
}

// Sends one request with id 1 and answers its answer; channel messages go to `on_posted` as they come.
// With a watch, a program silent past its limit ends the request with the code "timeout" and a Ctrl-C or
// SIGTERM with the code "stopped" (both kErrorAnswer), so the caller can end what it asked for. An
// `args_text` (a JSON object's text) goes as the message's "args" just as it is written.
tavrin::Task<Outcome> request(const BridgeContext& bridge, json message, OnPosted on_posted = print_posted,
                              const Watch* watch = nullptr, std::string args_text = {}) {
  using namespace boost::asio::experimental::awaitable_operators;
  message["id"] = 1;
  if (!args_text.empty()) message.erase("args");
  std::string text_sent = message.dump();
  if (!args_text.empty()) {
    text_sent.pop_back();  // the closing brace, put back after the arguments
    text_sent.append(",\"args\":").append(args_text).push_back('}');
  }
  // The program would close the connection in the middle of a larger message, which reads as a broken pipe.
  if (text_sent.size() > tavrin::kWebSocketServerMaxMessage) {
    co_return Outcome{kUsage,
                      message.value("cmd", std::string("the command")) + ": its arguments are " +
                          std::to_string(text_sent.size()) + " bytes as JSON, more than the " +
                          std::to_string(tavrin::kWebSocketServerMaxMessage) +
                          " bytes (64 MiB) the bridge carries to the program\n  send a smaller value or file",
                      {}};
  }
  auto ws = co_await open_bridge(bridge);
  if (!ws) co_return Outcome{kUnreachable, ws.error().what(), {}};
  std::optional<boost::asio::signal_set> signals;
  if (watch != nullptr && watch->stops_on_signal) {
    signals.emplace(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM, SIGHUP);
  }
  if (auto sent = co_await (*ws)->send_text(std::move(text_sent)); !sent) {
    co_return Outcome{kUnreachable, sent.error().what(), {}};
  }
  // The silence the watch measures: since the request went, or since the last message posted for it.
  auto heard_at = tavrin::real_clock().monotonic_now();
  const auto heard = [&] {
    heard_at = tavrin::real_clock().monotonic_now();
    if (watch != nullptr && watch->heard) watch->heard();
  };
  while (true) {
    tavrin::Result<std::string> text = tavrin::fail(std::string("no message"));
    if (watch != nullptr && signals) {
      auto first = co_await ((*ws)->receive_text() || watch_silence(*watch, heard_at) || stop_signal(*signals));
      if (first.index() == 1) co_return Outcome{kErrorAnswer, "timeout", {}};
      if (first.index() == 2) co_return Outcome{kErrorAnswer, "stopped", {}, {}, std::get<2>(first)};
      text = std::move(std::get<0>(first));
    } else if (watch != nullptr) {
      auto first = co_await ((*ws)->receive_text() || watch_silence(*watch, heard_at));
      if (first.index() == 1) co_return Outcome{kErrorAnswer, "timeout", {}};
      text = std::move(std::get<0>(first));
    } else {
      text = co_await (*ws)->receive_text();
    }
    if (!text) heard();
    if (!text && program_restarting()) {
      Outcome restarted{kUnreachable,
                        "the desktop program began a restart before answering (a sign-in, a sign-out, a credential "
                        "reset and a Time machine data deletion restart it)\n  whether the command took effect is "
                        "not known: look once the program is back (the bridge waits for it), and ask again if not",
                        {}};
      restarted.restarted = true;
      co_return restarted;
    }
    if (!text) {
      co_return Outcome{kUnreachable,
                        "the desktop program closed the connection before answering\n"
                        "  it may have quit meanwhile: its log (tavrin.log) says why; start it again if none runs",
                        {}};
    }
    auto answer = tavrin::parse_json(*text).value_or(json());
    if (answer.is_object() && answer.contains("channel") && answer.contains("message")) {
      heard();
      // Members in the order the command gave them.
      auto posted = tavrin::parse_ordered_json(*text).value_or(nlohmann::ordered_json());
      on_posted(posted["message"]);
      if (watch != nullptr && watch->abandoned && watch->abandoned()) {
        co_return Outcome{kErrorAnswer, "stopped", {}, {}, SIGPIPE};
      }
      continue;
    }
    // An event, or an answer to no request of this connection, neither answers the request nor blanks its
    // waiting line. A refusal under no id is the program saying it could not read the request at all; this
    // connection carries no other, so it is the answer (waiting on would wait for ever).
    const bool unread_refusal = answer.is_object() && answer.value("id", json(1)).is_null() &&
                                answer.value("ok", json()) == json(false);
    if (!answer.is_object() || answer.contains("event") || (answer.value("id", json()) != json(1) && !unread_refusal)) {
      continue;
    }
    heard();
    ignore_error(co_await (*ws)->close(), "the answer is in hand; the program ends the connection either way");
    // An "ok" that is null or not a boolean is no success (and no throw out of the request).
    co_return Outcome{answer.value("ok", json()) == json(true) ? kOk : kErrorAnswer, {}, std::move(*text)};
  }
}

tavrin::Task<Outcome> print_events(const BridgeContext& bridge) {
  auto ws = co_await open_bridge(bridge);
  if (!ws) co_return Outcome{kUnreachable, ws.error().what(), {}};
  while (true) {
    auto text = co_await (*ws)->receive_text();
    if (!text) co_return Outcome{kOk, {}, {}};
    auto message = tavrin::parse_json(*text).value_or(json());
    if (!message.is_object() || !message.contains("event")) continue;
    print_json_line(*text);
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
    commands.push_back({entry["name"].get<std::string>(), entry.value("built", json()) == json(true),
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

// The edit distance of two names, in single-character insertions, deletions and substitutions.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The listed command a mistyped name most likely meant: the nearest within two edits, the first by name
// among equals; none past that.
std::optional<std::string> nearest_command(const std::vector<Listed>& commands, const std::string& name) {
  std::optional<std::string> nearest;
  std::size_t best = 3;
  for (const Listed& command : commands) {
    const std::size_t distance = edit_distance(command.name, name);
    if (distance < best) {
      best = distance;
      nearest = command.name;
    }
  }
  return nearest;
}

// What a command that takes a file's bytes as its request's body (the interface's upload of an attachment)
// needs, which the command list cannot show: the bridge sends arguments alone.
constexpr const char* kRawBodyCommand =
    "takes a file's bytes with its thread-id, id and filename headers, as the interface sends them, which "
    "tavrin-bridge cannot send; from a terminal, extract_attachment_text reads a document's text (the README's "
    "Attachments shows it)";

bool takes_raw_body(std::string_view command) { return command == "save_attachment"; }

// One command's arguments, as --help <command> shows them; false when the program has no such command.
bool print_command_help(const std::string& answer, const std::string& name) {
  auto commands = listed_commands(answer);
  if (!commands) return false;
  for (const Listed& command : *commands) {
    if (command.name != name) continue;
    std::printf("%s%s\n", command.name.c_str(), command.built ? "" : " (not available in this build)");
    if (command.args.empty() && takes_raw_body(command.name)) {
      // Wrapped as the other help lines are.
      std::string_view rest(kRawBodyCommand);
      while (!rest.empty()) {
        std::size_t cut = rest.size() <= 104 ? rest.size() : rest.rfind(' ', 104);
        if (cut == std::string_view::npos || cut == 0) cut = std::min<std::size_t>(rest.size(), 104);
        std::printf("  %.*s\n", static_cast<int>(cut), rest.data());
        rest.remove_prefix(cut);
        if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      }
      return true;
    }
    if (command.args.empty()) {
      std::printf("  takes no arguments: tavrin-bridge %s\n", command.name.c_str());
      return true;
    }
    std::printf("  arguments (a JSON object; ? marks an optional one, [T] a list, {Record|...} an object):\n");
    if (command.args.find('~') != std::string::npos) {
      std::printf("  (a record may also be a list of its values, which may end before its members marked ~)\n");
    }
    // The other mark of an optional argument: one that may be left out, but not given as null.
    if (command.args.find('*') != std::string::npos) {
      std::printf("  (* marks an optional one too, which may be left out but not given as null)\n");
    }
    // A record listed by its name alone is checked by the command itself, which names what it misses.
    for (std::size_t open = command.args.find('{'); open != std::string::npos;
         open = command.args.find('{', open + 1)) {
      const std::size_t close = command.args.find_first_of("|}", open);
      if (close == std::string::npos || command.args[close] != '}') continue;
      std::printf("  (%s lists no members here: the command checks them itself, and its answer to a call that\n"
                  "  leaves one out names the member it misses)\n",
                  command.args.substr(open, close - open + 1).c_str());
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
  const std::optional<std::string> meant = nearest_command(*commands, name);
  tavrin::print_stderr_line("tavrin-bridge: no command named " + name +
                            (meant ? "; did you mean " + *meant + "?" : std::string()) +
                            " (tavrin-bridge --commands lists them)");
  return true;
}

// A server test answers with a report whatever became of the server: one whose `ok` is false is said in
// one line, naming the server and what failed, and the bridge exits as for a failed command.
std::optional<std::string> failed_server_test(const std::string& answer, const json& args) {
  const json parsed = tavrin::parse_json(answer).value_or(json());
  const json report = parsed.is_object() ? parsed.value("result", json()) : json();
  if (!report.is_object() || report.value("ok", json()) != json(false)) return std::nullopt;
  const json server = args.is_object() ? args.value("server", json()) : json();
  const json name = server.is_object() ? server.value("name", json()) : json();
  std::string text = "the test of the server";
  if (name.is_string() && !name.get_ref<const std::string&>().empty()) {
    text += " " + tavrin::short_excerpt(name.get<std::string>(), tavrin::kQuotedInputBytes);
  }
  text += " failed: ";
  const json error = report.value("error", json());
  text += error.is_string() ? error.get<std::string>() : std::string("its report gives no cause");
  return text + " (the report above has \"ok\":false; mend the server's settings, then test it again)";
}

// What standard error says of a replay that answered but did not run whole (stopped, or steps that did not
// happen): the answer is the command's success, but a script asking for the workflow must not take it for done.
std::optional<std::string> unfinished_replay(const std::string& answer) {
  const json parsed = tavrin::parse_json(answer).value_or(json());
  const json outcome = parsed.is_object() ? parsed.value("result", json()) : json();
  if (!outcome.is_object()) return std::nullopt;
  const json status = outcome.value("status", json());
  if (!status.is_string() || status == "success") return std::nullopt;
  const json done = outcome.value("completedStepCount", json());
  const json count = outcome.value("stepCount", json());
  // A batch over items counts what ran but has no step count.
  std::string steps = "its steps are not counted";
  if (done.is_number_unsigned()) {
    steps = std::to_string(done.get<std::uint64_t>()) +
            (count.is_number_unsigned() ? " of " + std::to_string(count.get<std::uint64_t>()) : std::string()) +
            " steps ran";
  }
  if (status == "cancelled") return "replay_workflow: the replay was stopped before its end (" + steps + ")";
  return "replay_workflow: the replay did not run whole (status \"" + status.get<std::string>() + "\", " + steps +
         "); its summary above says what to check";
}

// ---- the command list without a running program ----

// The list as the Tavrin program beside this one gives it (`Tavrin --list-commands`), in the form of the
// running program's answer; none when there is no such program or it gives no list.
std::optional<std::string> program_command_list() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  tavrin::platform::ProcessOptions options;
  options.program = self.parent_path() / "Tavrin";
  options.args = {"--list-commands"};
  options.stdin_mode = tavrin::platform::Stdio::null;
  options.stdout_mode = tavrin::platform::Stdio::pipe;
  options.stderr_mode = tavrin::platform::Stdio::null;
  auto child = tavrin::platform::spawn_process(options);
  if (!child) return std::nullopt;
  std::string text;
  char buffer[64 * 1024];
  const int fd = child->stdout_pipe().get();
  while (text.size() <= kMaxArgumentBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (child->wait() != 0) return std::nullopt;
  auto list = tavrin::parse_ordered_json(text);
  if (!list || !list->is_array()) return std::nullopt;
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["id"] = 1;
  answer["ok"] = true;
  answer["result"] = std::move(*list);
  return answer.dump();
}

// ---- the short chat form ----

struct ChatRequest {
  std::optional<std::string> thread;
  std::string provider = "tavrin";
  std::string model = "auto";
  bool model_given = false;  // --model was on the command line
  std::string text;
};

std::expected<ChatRequest, UsageError> chat_request(const std::vector<std::string>& args) {
  ChatRequest chat;
  std::optional<std::string> message;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--thread" || arg == "--model") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return std::unexpected(UsageError{arg + " needs a value"});
      const std::string& value = args[++i];
      if (arg == "--thread") {
        chat.thread = value;
        continue;
      }
      const std::size_t slash = value.find('/');
      if (slash == std::string::npos || slash == 0 || slash + 1 == value.size()) {
        return std::unexpected(UsageError{"--model takes <provider>/<model>, such as tavrin/auto, not " + value});
      }
      chat.provider = value.substr(0, slash);
      chat.model = value.substr(slash + 1);
      chat.model_given = true;
      continue;
    }
    if (arg.size() > 1 && arg.starts_with("-") && !message) {
      return std::unexpected(UsageError{"unknown --chat option " + arg});
    }
    if (message) return std::unexpected(UsageError{"--chat takes one message (quote it)"});
    ArgumentSource source;
    auto read = source.read(arg);
    if (!read) return std::unexpected(read.error());
    message = std::move(read->first);
    // A file or a pipe ends its last line with a line feed (echo, an editor), which is not part of the question.
    if (!read->second.empty() && message->ends_with('\n')) {
      message->pop_back();
      if (message->ends_with('\r')) message->pop_back();
    }
  }
  if (!message || message->find_first_not_of(" \t\r\n") == std::string::npos) {
    return std::unexpected(UsageError{"--chat needs a message"});
  }
  chat.text = std::move(*message);
  return chat;
}

// A chat's title from its first message: its first line, cut at 60 characters, and never inside what is
// drawn as one (an emoji joined to others or given a skin tone, a letter and its combining marks).
std::string title_of(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  constexpr std::size_t kLength = 60;
  std::vector<std::size_t> starts;
  std::vector<char32_t> characters;
  for (std::size_t at = 0; at < line.size();) {
    std::size_t length = 1;
    starts.push_back(at);
    characters.push_back(tavrin::decode_utf8_at(line, at, length).value_or(U'\uFFFD'));
    at += length;
  }
  if (characters.size() <= kLength) return line;
  const auto extends = [](char32_t c) {
    return c == U'\u200D' || (c >= U'\uFE00' && c <= U'\uFE0F') || (c >= U'\u0300' && c <= U'\u036F') ||
           (c >= U'\U0001F3FB' && c <= U'\U0001F3FF') || (c >= U'\U000E0020' && c <= U'\U000E007F');
  };
  std::size_t cut = kLength;
  while (cut > 0 && (extends(characters[cut]) || characters[cut - 1] == U'\u200D')) --cut;
  if (cut == 0) cut = kLength;
  return line.substr(0, starts[cut]) + "…";
}

// A failed turn's text as a person reads it: a turn's diagnostic record ({"cause", "failure", ...}) gives its
// cause, else its failure; any other text is itself.
std::string readable_failure(const std::string& text) {
  const json record = tavrin::parse_json(text).value_or(json());
  if (!record.is_object()) return text;
  for (const char* key : {"cause", "failure"}) {
    if (record.value(key, json()).is_string()) return record[key].get<std::string>();
  }
  if (record.value("failure", json()).is_object()) {
    const json& failure = record["failure"];
    for (const char* key : {"message", "text", "error"}) {
      if (failure.value(key, json()).is_string()) return failure[key].get<std::string>();
    }
  }
  return text;
}

// An error that is an object ({"code", "message", "missing"} of a recording, a transcription) as a person reads
// it: its message, and what it lacks where it names that; any other object as JSON.
std::string structured_failure(const json& error) {
  if (!error.is_object() || !error.value("message", json()).is_string()) {
    return error.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  std::string text = error["message"].get<std::string>();
  std::string missing;
  for (const json& item : error.value("missing", json::array())) {
    if (item.is_string()) missing += (missing.empty() ? "" : ", ") + item.get<std::string>();
  }
  if (!missing.empty()) text += " (missing: " + missing + ")";
  return text;
}

// An answer's `error` member as a person reads it: a text as above, an object by its message as above.
std::string error_member_text(const json& error) {
  if (error.is_string()) return readable_failure(error.get<std::string>());
  if (error.is_null()) return "the program gave no reason";
  return structured_failure(error);
}

// The text of a failed answer: its `error` member, read as above, else the answer as it came.
std::string answer_error(const std::string& answer) {
  auto parsed = tavrin::parse_json(answer).value_or(json());
  if (parsed.is_object() && parsed.contains("error")) return error_member_text(parsed["error"]);
  return answer;
}

// Whether the program's failure text is its way of saying no account is signed in.
bool names_signed_out(const std::string& text) {
  for (const char* signed_out : {"tavrin_home unavailable", "Sign in before ", "Account has not been initialized"}) {
    if (text.find(signed_out) != std::string::npos) return true;
  }
  return false;
}

// What to do about a failure the program answered, as one indented line; none when this knows nothing to add.
// `command` is the desktop command called (empty for a user action).
std::optional<std::string> failure_hint(const std::string& command, const std::string& text) {
  if (text.starts_with("Command ") && text.ends_with(" not found")) {
    return "  tavrin-bridge --commands lists the commands this program has";
  }
  if (!command.empty() && text.starts_with("invalid args ")) {
    return "  tavrin-bridge --help " + command + " lists its arguments";
  }
  if (names_signed_out(text)) {
    return std::string("  no account is signed in: sign in (tavrin-bridge start_oauth '{\"provider\":\"google\"}', "
                       "as the README's Sign in shows), then try again");
  }
  // A completion asked for before the sign-in page's link reached the program and was taken, or once more
  // after it was used. Only a taken link is ready to complete, so taking it is named too.
  if (text == "No validated sign-in is ready to complete") {
    return std::string("  hand the sign-in page's ai.tavrin:// link to Tavrin first (Tavrin '<link>') and take it "
                       "(tavrin-bridge take_oauth_callback), then complete it; a sign-in already completed starts "
                       "again with start_oauth, as the README's Sign in shows");
  }
  // The move of an earlier version's single-user data into the account's profile stops where both places hold
  // an entry of one name, and tries again from there at each start; only the user knows which one to keep.
  if (text.find("Cannot move ") != std::string::npos && text.ends_with(" already exists")) {
    return "  Tavrin is moving an earlier version's data into the account's profile, and both places hold that "
           "name: keep the one you want, move the other out of Tavrin's folders, then start Tavrin again, which "
           "goes on with the move";
  }
  if (text.find("Could not move ") != std::string::npos) {
    return "  Tavrin is moving an earlier version's data into the account's profile and could not move that entry "
           "(a move across file systems, or a folder it may not write): move it to the place named by hand, then "
           "start Tavrin again, which goes on with the move";
  }
  // The record of that move, which every start reads, does not read: without it the move is redone, and a
  // repeated move only moves what is still in the old places.
  if (text.find("data-owner.json: ") != std::string::npos) {
    return "  that file records the move of an earlier version's data into the account's profile, and it is "
           "damaged: remove it, then start Tavrin again, which redoes what is left of the move";
  }
  // The plaintext database of an earlier version is encrypted at its first open, and a damaged one is left as
  // it was rather than copied.
  if (text.ends_with("Legacy SQLite database is corrupt")) {
    return "  the database an earlier version left is damaged, and Tavrin left it as it was: restore it from a "
           "backup, or move it out of Tavrin's folders (keeping it) to start with an empty one, then start Tavrin "
           "again";
  }
  // The database's word for a lookup that found nothing: an id that names nothing stored.
  if (!command.empty() && text.ends_with("Error(\"Query returned no rows\")")) {
    return "  nothing is stored under the id given: check the id (tavrin-bridge --help " +
           command + " lists the arguments)";
  }
  // A desktop message to a channel's chat waits for the user's word that it may be shared there.
  if (text.ends_with("acknowledge sharing with this destination before sending\")")) {
    return "  the message goes to the channel's chat, where others may read it: to send it, add "
           "\"acknowledgeMirroring\":true to the arguments";
  }
  // A send cut off by a crash may have reached the chat: a retry could send it twice, so it waits for the
  // user's word, which resolve_channel_delivery gives.
  if (text.ends_with("an uncertain send needs reconciliation or explicit duplicate-risk acknowledgement\")")) {
    return "  the message may have reached the chat already: look there, then tavrin-bridge resolve_channel_delivery "
           "with \"resolution\" \"confirmed\" if it arrived, \"skip\" to give it up, or \"resend\" to send it "
           "again (it may then arrive twice)";
  }
  // The gateway's port held by another program, most often the Tavrin of another profile (another HOME): quitting
  // that one is not the only way, since this one's gateway can move.
  if (text.find("because local port ") != std::string::npos &&
      text.find(" is already in use. Quit other Tavrin instances") != std::string::npos) {
    return "  another program holds that port, such as the Tavrin of another profile: to run beside it, quit this "
           "Tavrin and start it again with TAVRIN_ROUTING_PORT set to a free port";
  }
  // Google refused the saved grant (revoked, or the password changed): only a new connection mends it.
  if (text.find("Token refresh failed: invalid_grant") != std::string::npos ||
      text.find("Google API error 401: ") != std::string::npos) {
    return "  Google no longer accepts Tavrin's saved access: connect the service again (tavrin-bridge connect_google "
           "'{\"service\":\"gmail\"}', or calendar or drive)";
  }
  // A recording's draft stays until it is saved or discarded, also across a restart; from a terminal its id
  // is found with the command that shows it.
  if (text == "Finish or discard your existing recording draft first") {
    return "  tavrin-bridge get_recording_draft shows that draft (its id and revision): keep it with "
           "save_recording_draft, or drop it with tavrin-bridge discard_recording_draft '{\"id\":\"<id>\"}'";
  }
  // The desktop is one: a recording, a replay or the agent's computer use holds it until it ends, and the
  // program's text names none of them (a refusal may come wrapped, "agent error: …").
  if (text.find("Desktop busy: another automation is using the screen") != std::string::npos) {
    return "  a recording, a replay or the agent's computer use holds the desktop: wait for it to end, or end it "
           "(tavrin-bridge stop_recording for a recording; stop_replay for a replay, which workflow_replay_snapshots "
           "lists; Escape for computer use), then try again";
  }
  // An export holds the Time machine until its archive is written or its dialog dismissed; a deletion holds
  // it until the restart that carries it out.
  if (text == "Another Time Machine operation is in progress.") {
    return "  another Time machine export is running (tavrin-bridge get_timeline_export_status shows it), or its "
           "data is being deleted: let that end, or dismiss the export's save dialog, then try again";
  }
  // A word out of a fixed set: the set, since the program's text names only the word.
  if (text == "Unknown delivery resolution") {
    return "  \"resolution\" is one of \"confirmed\" (the message arrived), \"skip\" (give it up) or \"resend\" "
           "(send it again; it may then arrive twice)";
  }
  // The upload of an attachment carries the file as the request's body, which the bridge cannot send.
  if (text.starts_with("save_attachment: missing or invalid '")) {
    return std::string("  save_attachment ") + kRawBodyCommand;
  }
  // An imported workflow waits for the user's review; the program's text names no command that gives it
  // (a replay's refusal may come wrapped, "agent error: …").
  if (text.ends_with("Review and approve this imported workflow before running it")) {
    return "  review its steps (tavrin-bridge read_workflow_sidecar '{\"name\":\"<name>\"}'), then approve it with "
           "tavrin-bridge acknowledge_workflow_import '{\"name\":\"<name>\"}' and try again";
  }
  // A skill's folder is looked for by the program, whose working folder is not this shell's.
  if (text == "Import path does not exist") {
    return "  check the path, and give it in full: the program does not look a relative one up from this shell's "
           "folder";
  }
  if (text.starts_with("unknown Google service: ")) return "  the services are gmail, calendar and drive";
  if (text.starts_with("unknown to-do action: ")) {
    return "  the actions are accept, dismiss, done, undone, snooze, unsnooze and delete";
  }
  if (text == "invalid dismiss reason" || text == "dismiss reason is required") {
    return "  the reasons are not_a_task, not_mine, already_done and never_from_sender";
  }
  if (text.starts_with("unknown repeat kind: ")) {
    return "  \"repeat\" is one of manual, hourly, daily, weekdays, weekly or custom (with \"cron\")";
  }
  if (text.starts_with("unknown delivery target: ")) return "  \"delivery\" is new_chat or telegram";
  if (text == "Unsupported UI locale") {
    return "  the UI locales are en, zh-CN, zh-TW, zh-HK, ja, es, pt-BR, fr, de, ko and it, written as here";
  }
  if (text.starts_with("invalid timezone ")) {
    return "  \"timezone\" is a zone's IANA name, such as Europe/Paris or Asia/Kolkata (timedatectl list-timezones "
           "lists them)";
  }
  // The desktop's own message to a channel carries an id of the sender's choosing, which a retry repeats.
  if (text == "The submission ID is invalid") {
    return "  \"requestId\" is a UUID of your choosing (cat /proc/sys/kernel/random/uuid makes one); give the same "
           "one again to retry the same message";
  }
  if (text == "Unknown execution policy") {
    return "  \"executionPolicy\" is one of immediate (at once), ask (after your approval) or away (when the desktop "
           "is free)";
  }
  // A feedback report's failure is a bare code, which the settings page turns into a sentence.
  if (command == "feedback_submit") {
    static const std::map<std::string, std::string> kFeedbackHints = {
        {"feedback_invalid", "the report did not pass the cloud's checks: build a new one from "
                             "tavrin-bridge feedback_collect_diagnostics, as the README's Status and feedback shows"},
        {"feedback_too_large", "the report is over the size limit: shorten the description, then send it again"},
        {"feedback_auth_required", "sign in again (tavrin-bridge start_oauth '{\"provider\":\"google\"}'), then send "
                                   "the same report"},
        {"feedback_account_ineligible", "feedback cannot be sent from this account; signing in again does not change "
                                        "that"},
        {"feedback_conflict", "this submission_id was sent before with other content: give the edited report a new "
                              "submission_id (a version 4 UUID)"},
        {"feedback_rate_limited", "too many reports were sent: wait an hour, then send it again"},
        {"feedback_unavailable", "feedback is unavailable for now: send the same report again later"},
        {"feedback_unconfirmed", "whether the report arrived is not known: sending the same report again is safe (its "
                                 "submission_id is received once)"},
    };
    if (auto it = kFeedbackHints.find(text); it != kFeedbackHints.end()) return "  " + it->second;
  }
  // A to-do review whose action does not fit the to-do as it now is (done twice, say).
  if (text == "state changed under us") {
    return "  the to-do is not in a state that action applies to (done already, say), or it changed meanwhile: "
           "see it with tavrin-bridge radar_list_todos, then try again";
  }
  // The system's own reading of a lower layer's text (a network, database or file failure).
  // It keeps the context before the part it rewrites, which the line above has said already.
  const std::string plain = tavrin::user_error_text(text);
  if (plain == text) return std::nullopt;
  const auto [differs, unused] = std::mismatch(plain.begin(), plain.end(), text.begin(), text.end());
  const std::size_t same = plain.rfind(": ", static_cast<std::size_t>(differs - plain.begin()));
  return "  " + (same == std::string::npos ? plain : plain.substr(same + 2));
}

// What standard error says of a failed answer: which command failed and the program's text, as it came
// (a turn's record by its cause), then what to do where that is known. `listed` is the program's command
// list, asked for when the command was not found.
std::string command_failure(const std::string& label, const std::string& command, const std::string& answer,
                            const std::function<std::optional<std::vector<Listed>>()>& listed = nullptr) {
  const json parsed = tavrin::parse_json(answer).value_or(json());
  const std::string text = error_member_text(parsed.is_object() ? parsed.value("error", json()) : json());
  std::string message = label + " failed: " + text;
  if (!command.empty() && text == "Command " + command + " not found" && listed) {
    const std::optional<std::vector<Listed>> commands = listed();
    if (std::optional<std::string> meant = commands ? nearest_command(*commands, command) : std::nullopt) {
      return message + "\n  did you mean " + *meant + "? (tavrin-bridge --commands lists the commands this program has)";
    }
  }
  if (auto hint = failure_hint(command, text)) message += "\n" + *hint;
  return message;
}

// The answer's text as the chat form prints it: its line breaks (a CRLF among them) and tabs as they are,
// every other control character written visibly (\u001b), so that what the model wrote cannot move the
// cursor, retitle the terminal or overwrite a line. The chat's history keeps the text as it came.
std::string printable_answer(std::string_view text) {
  std::string out;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find_first_of("\n\t", start);
    if (end != std::string_view::npos && text[end] == '\n' && end > start && text[end - 1] == '\r') --end;
    out += tavrin::escape_controls(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    const std::size_t kept = text[end] == '\r' ? 2 : 1;
    out += text.substr(end, kept);
    start = end + kept;
  }
}

// A notice rewritten in place on standard error's terminal, as it fits one row of it: a longer one would
// wrap, and the carriage return that rewrites it would leave its first rows standing. Cut, it ends in "…".
// A terminal that gives no width (0 columns) takes the whole notice.
std::string fitted_notice(std::string_view notice) {
  const std::string text = tavrin::escape_controls(notice);
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return text;
  // The last column is left free: some terminals wrap on writing it.
  const std::size_t room = size.ws_col - 1u;
  if (tavrin::utf8_scalar_count(text) <= room) return text;
  std::size_t end = 0;
  for (std::size_t kept = 0; end < text.size() && kept + 1 < room; ++kept) {
    std::size_t length = 1;
    if (!tavrin::decode_utf8_at(text, end, length)) length = 1;
    end += length;
  }
  return text.substr(0, end) + (room == 0 ? "" : "…");
}

// The end of the approval command's line: the first decision the card offers in the command, then the others
// ("accept\"}' (or \"cancel\")"). Each card lists the decisions its request takes; one that lists none is
// offered accept or decline.
std::string decisions_offered(const json& card) {
  std::vector<std::string> offered;
  const json listed = card.value("availableDecisions", json());
  for (const json& decision : listed.is_array() ? listed : json::array()) {
    if (decision.is_string()) offered.push_back(decision.get<std::string>());
  }
  if (offered.empty()) offered = {"accept", "decline"};
  const auto first = std::find(offered.begin(), offered.end(), "accept");
  if (first != offered.end()) std::rotate(offered.begin(), first, first + 1);
  std::string line = offered.front() + "\"}'";
  for (std::size_t i = 1; i < offered.size(); ++i) {
    line += (i == 1 ? " (or \"" : ", \"") + offered[i] + "\"";
  }
  return offered.size() > 1 ? line + ")" : line;
}

std::string shell_word(const std::string& word);

// A question card as a person reads it: each question with the options it offers, then the command that
// answers them all, each question's first option standing for the answer. The runtime takes the answers
// as {"answers": {<question id>: {"answers": [<label or own words>, ...]}}}.
void print_questions(const json& card, const std::string& id) {
  const json listed = card.value("questions", json());
  json answers = json::object();
  for (const json& question : listed.is_array() ? listed : json::array()) {
    if (!question.is_object()) continue;
    const json asked = question.value("question", json());
    std::string line = "the agent asks you: " + (asked.is_string() ? asked.get<std::string>() : std::string("?"));
    const json options = question.value("options", json());
    std::string example = "your answer";
    std::string offered;
    for (const json& option : options.is_array() ? options : json::array()) {
      if (!option.is_object() || !option.value("label", json()).is_string()) continue;
      const std::string label = option["label"].get<std::string>();
      if (offered.empty()) example = label;
      offered += (offered.empty() ? "" : "; ") + label;
      if (option.value("description", json()).is_string()) offered += ": " + option["description"].get<std::string>();
    }
    if (!offered.empty()) line += " (" + offered + ")";
    tavrin::print_stderr_line(line);
    if (question.value("id", json()).is_string()) {
      answers[question["id"].get<std::string>()] = json{{"answers", json::array({example})}};
    }
  }
  const json arguments{{"requestId", id}, {"answers", json{{"answers", answers}}}};
  tavrin::print_stderr_line("  answer with: tavrin-bridge respond_to_user_input " + shell_word(arguments.dump()) +
                            " (in each question's answers, the labels you choose or your own words)");
}

// Prints what the turn streams as a person reads it: the answer's text as it comes, a question or an
// approval with the command that answers it, the turn's failure on standard error.
class ChatPrinter {
 public:
  void operator()(const nlohmann::ordered_json& chunk) {
    const std::string type = chunk.is_object() && chunk.value("type", json()).is_string() ? chunk["type"].get<std::string>() : "";
    awaiting_user_ = false;
    streamed_ = true;
    end_waiting();
    if (type == "text-delta" && chunk.value("delta", json()).is_string()) {
      const std::string delta = chunk["delta"].get<std::string>();
      text_ += delta;
      const std::string shown = printable_answer(delta);
      std::fwrite(shown.data(), 1, shown.size(), stdout);
      flush();
      if (!delta.empty()) at_line_start_ = delta.back() == '\n';
    } else if (type == "text-end") {
      end_line();
    } else if (type == "error") {
      failure_ = chunk.value("errorText", json()).is_string() ? readable_failure(chunk["errorText"].get<std::string>())
                                                              : std::string("the turn failed");
    } else if (type == "data-approval-request" || type == "data-user-input-request") {
      awaiting_user_ = true;
      end_line();
      const json data = json::parse(chunk.value("data", nlohmann::ordered_json::object()).dump());
      const std::string id = data.value("requestId", json()).is_string() ? data["requestId"].get<std::string>() : "";
      if (type == "data-approval-request") {
        std::string what = "the agent asks for your approval";
        if (data.value("command", json()).is_string()) what += " to run: " + data["command"].get<std::string>();
        tavrin::print_stderr_line(what);
        tavrin::print_stderr_line("  answer with: tavrin-bridge respond_to_approval '{\"requestId\":\"" + id +
                                  "\",\"decision\":\"" + decisions_offered(data));
      } else {
        print_questions(data, id);
      }
    }
  }
  void end_line() {
    if (!at_line_start_) std::fputc('\n', stdout);
    at_line_start_ = true;
    flush();
  }
  // Whether standard output was closed by its reader (a pager quit, `head` had its lines).
  bool output_closed() const { return output_closed_; }
  const std::optional<std::string>& failure() const { return failure_; }
  // The answer's text as it streamed.
  const std::string& text() const { return text_; }
  // Whether the turn waits on the user (an approval or a question asked for).
  bool awaiting_user() const { return awaiting_user_; }
  // Whether the turn streamed anything at all, which a turn that began does.
  bool streamed() const { return streamed_; }
  // Says how long the answer has been awaited, never adding to the answer's own text: on a terminal in one
  // line it keeps rewriting and blanks when the answer goes on, shown only where it would not split a line of
  // the answer on the same screen; elsewhere (a log, a pipe) one line per notice.
  void waiting(const std::string& who, std::chrono::seconds silent) {
    const std::string notice =
        "(waiting for " + who + " to answer: " + std::to_string(static_cast<long long>(silent.count())) + "s)";
    if (!stderr_terminal_) {
      tavrin::print_stderr_line(notice);
      return;
    }
    if (stdout_terminal_ && !at_line_start_) return;
    const std::string shown = fitted_notice(notice);
    std::fprintf(stderr, "\r%s", shown.c_str());
    std::fflush(stderr);
    shown_ = tavrin::utf8_scalar_count(shown);
  }
  void end_waiting() {
    if (shown_ == 0) return;
    std::fprintf(stderr, "\r%s\r", std::string(shown_, ' ').c_str());
    std::fflush(stderr);
    shown_ = 0;
  }

 private:
  bool awaiting_user_ = false;
  bool streamed_ = false;
  std::size_t shown_ = 0;  // the width of the notice standing on the terminal's line
  const bool stderr_terminal_ = ::isatty(STDERR_FILENO) == 1;
  const bool stdout_terminal_ = ::isatty(STDOUT_FILENO) == 1;
  bool at_line_start_ = true;
  bool output_closed_ = false;
  std::string text_;
  std::optional<std::string> failure_;

  void flush() {
    if (std::fflush(stdout) != 0 && errno == EPIPE) output_closed_ = true;
  }
};

// The requests of a chat turn, built outside the coroutine below: GCC 12 mishandles brace-initialised
// temporaries inside one.
json chat_model(const ChatRequest& chat) {
  return json{{"kind", "model"}, {"providerId", chat.provider}, {"modelId", chat.model}};
}

json new_thread_request(const ChatRequest& chat, const tavrin::Clock& clock) {
  const std::uint64_t now = tavrin::unix_millis(clock.system_now());
  json thread{{"id", *chat.thread}, {"agentId", "default"}, {"title", title_of(chat.text)},
              {"createdAt", now},   {"lastMessageAt", now}, {"pinned", false},
              {"approvalModeId", "ask-for-approval"},       {"model", chat_model(chat)}};
  return json{{"cmd", "chat_upsert_thread"}, {"args", std::move(thread)}};
}

json send_message_request(const ChatRequest& chat) {
  json args{{"threadId", *chat.thread},
            {"model", chat_model(chat)},
            {"messages", json::array({json{{"role", "user"}, {"content", chat.text}}})},
            {"onChunk", json{{"__channel", 1}}}};
  return json{{"cmd", "send_message"}, {"args", std::move(args)}};
}

json load_messages_request(const ChatRequest& chat) {
  return json{{"cmd", "chat_load_messages"}, {"args", json{{"threadId", *chat.thread}}}};
}

json delete_thread_request(const ChatRequest& chat) {
  return json{{"cmd", "chat_delete_thread"}, {"args", json{{"threadId", *chat.thread}}}};
}

// The chat's stored messages with this turn's question (unless it is kept already) and answer after them, in the
// form the desktop's chat view keeps, so that a chat had from a terminal reads the same there.
json messages_with_turn(const std::string& loaded_answer, const ChatRequest& chat, const std::string& answer,
                        bool question_kept = false) {
  const json parsed = tavrin::parse_json(loaded_answer).value_or(json());
  json messages = parsed.is_object() ? parsed.value("result", json()) : json();
  if (!messages.is_array()) messages = json::array();
  if (!question_kept) {
    messages.push_back(json{{"id", tavrin::new_uuid_v4()},
                            {"parts", json::array({json{{"text", chat.text}, {"type", "text"}}})},
                            {"role", "user"}});
  }
  if (!answer.empty()) {
    messages.push_back(json{{"id", tavrin::new_uuid_v4()},
                            {"parts", json::array({json{{"text", answer}, {"type", "text"}}})},
                            {"role", "assistant"}});
  }
  return messages;
}

json save_messages_request(const ChatRequest& chat, json messages) {
  return json{{"cmd", "chat_save_messages"},
              {"args", json{{"threadId", *chat.thread}, {"messages", std::move(messages)}, {"contentChanged", true}}}};
}

json cancel_request(const ChatRequest& chat) {
  return json{{"cmd", "cancel_message"}, {"args", json{{"threadId", *chat.thread}}}};
}

// A word as a shell reads it back: as it is when it holds nothing a shell would split or expand, else in single
// quotes (a provider or model may have spaces or quotes in its name).
std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || (c != 0 && std::strchr("_./:@%+=,-", c) != nullptr);
  });
  if (plain) return word;
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string go_on_hint(const ChatRequest& chat) {
  std::string hint = "(chat " + *chat.thread + "; go on with: tavrin-bridge --chat --thread " + shell_word(*chat.thread);
  if (chat.provider != "tavrin" || chat.model != "auto") hint += " --model " + shell_word(chat.provider + "/" + chat.model);
  return hint + " '...')";
}

// How long --chat waits on a silent turn: a notice on standard error every `notice`, and an end after `limit`
// without a word from the program (TAVRIN_TIMINGS may shorten both, as it does the program's waits).
struct ChatTimings {
  std::chrono::milliseconds notice{10'000};
  std::chrono::milliseconds limit{120'000};
};
constexpr tavrin::TimingMember<ChatTimings> kChatTimingMembers[] = {
    {"bridge_chat_notice_ms", &ChatTimings::notice},
    {"bridge_chat_answer_limit_ms", &ChatTimings::limit},
};

ChatTimings chat_timings() {
  ChatTimings timings = bridge_timings<ChatTimings>(kChatTimingMembers);
  timings.notice = std::max(timings.notice, std::chrono::milliseconds(1));
  return timings;
}

// The ids of the providers a list_providers answer names; none when it cannot be read as a list.
std::optional<std::vector<std::string>> provider_ids(const std::string& answer) {
  const json parsed = tavrin::parse_json(answer).value_or(json());
  const json result = parsed.is_object() ? parsed.value("result", json()) : json();
  const json list = result.is_object() ? result.value("providers", json()) : result;
  if (!list.is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const json& provider : list) {
    if (provider.is_object() && provider.value("id", json()).is_string()) ids.push_back(provider["id"].get<std::string>());
  }
  return ids;
}

// The known providers as a refusal names them: the first few, and how many more there are, so that the line
// stays readable however many providers are kept.
std::string known_providers(const std::vector<std::string>& ids) {
  constexpr std::size_t kNamed = 10;
  if (ids.empty()) return "none";
  std::string known;
  for (std::size_t i = 0; i < std::min(ids.size(), kNamed); ++i) {
    known += (i == 0 ? "" : ", ") + tavrin::short_excerpt(ids[i]);
  }
  if (ids.size() > kNamed) {
    known += " and " + std::to_string(ids.size() - kNamed) + " more: tavrin-bridge list_providers lists them";
  }
  return known;
}

// The threads a chat_load_all answer lists; null when it cannot be read as a list.
json stored_threads(const std::string& answer) {
  const json parsed = tavrin::parse_json(answer).value_or(json());
  const json result = parsed.is_object() ? parsed.value("result", json()) : json();
  const json threads = result.is_object() ? result.value("threads", json()) : json();
  return threads.is_array() ? threads : json();
}

// Whether a chat_load_all answer lists the thread `id`; none when the answer cannot be read.
std::optional<bool> thread_stored(const std::string& answer, const std::string& id) {
  const json threads = stored_threads(answer);
  if (!threads.is_array()) return std::nullopt;
  return std::any_of(threads.begin(), threads.end(),
                     [&](const json& thread) { return thread.is_object() && thread.value("id", json()) == json(id); });
}

// The provider and model a chat_load_all answer stores for the thread `id`, when it names one model.
std::optional<std::pair<std::string, std::string>> stored_thread_model(const std::string& answer, const std::string& id) {
  const json threads = stored_threads(answer);
  if (!threads.is_array()) return std::nullopt;
  for (const json& thread : threads) {
    if (!thread.is_object() || thread.value("id", json()) != json(id)) continue;
    const json model = thread.value("model", json());
    if (!model.is_object() || model.value("kind", json()) != json("model")) return std::nullopt;
    const json provider = model.value("providerId", json());
    const json name = model.value("modelId", json());
    if (!provider.is_string() || !name.is_string()) return std::nullopt;
    return std::pair(provider.get<std::string>(), name.get<std::string>());
  }
  return std::nullopt;
}

// A chat of a program nobody is signed in to: the program's own words name the storage it could not open.
constexpr std::string_view kChatNeedsSignIn =
    "no account is signed in to Tavrin, and a chat needs one: sign in (tavrin-bridge start_oauth "
    "'{\"provider\":\"google\"}', as the README's Sign in shows), then ask again";

tavrin::Task<Outcome> chat(const BridgeContext& bridge, ChatRequest chat) {
  const bool fresh = !chat.thread;
  // A chat answers with the model it keeps (the program routes its turns by it): going on with one takes
  // that model, and another --model is refused rather than named for an answer it would not give.
  if (!fresh) {
    json loading{{"cmd", "chat_load_all"}, {"args", json::object()}};
    Outcome loaded = co_await request(bridge, std::move(loading));
    if (loaded.code == kUnreachable) co_return loaded;
    // A chat that is not stored (a mistyped id) would fail its turn without a reason and keep the question
    // under an id no chat has: refused here instead.
    if (loaded.code == kOk && thread_stored(loaded.answer, *chat.thread) == false) {
      co_return Outcome{kUsage,
                        "no chat " + shell_word(tavrin::short_excerpt(*chat.thread)) +
                            " is stored (tavrin-bridge chat_load_all lists the chats): check the id, or leave "
                            "--thread out to start a new chat",
                        {}};
    }
    const auto stored = loaded.code == kOk ? stored_thread_model(loaded.answer, *chat.thread) : std::nullopt;
    if (stored && !chat.model_given) {
      chat.provider = stored->first;
      chat.model = stored->second;
    } else if (stored && (stored->first != chat.provider || stored->second != chat.model)) {
      co_return Outcome{kUsage,
                        "chat " + tavrin::short_excerpt(*chat.thread) + " answers with its own model, " +
                            shell_word(stored->first + "/" + stored->second) + ", not " +
                            shell_word(chat.provider + "/" + chat.model) +
                            ": leave --model out to go on with it, or change the chat's model with chat_upsert_thread",
                        {}};
    }
  }
  // A provider the program does not know would be answered by another: refused here, naming the known ones.
  // A chat gone on with is checked too, since the provider it keeps may have been deleted since.
  {
    json listing{{"cmd", "list_providers"}, {"args", json::object()}};
    Outcome listed = co_await request(bridge, std::move(listing));
    if (listed.code == kUnreachable) co_return listed;
    const std::optional<std::vector<std::string>> ids = listed.code == kOk ? provider_ids(listed.answer) : std::nullopt;
    if (ids && std::find(ids->begin(), ids->end(), chat.provider) == ids->end()) {
      const std::string known = known_providers(*ids);
      if (!fresh && !chat.model_given) {
        co_return Outcome{kUsage,
                          "chat " + tavrin::short_excerpt(*chat.thread) + " answers with " +
                              shell_word(chat.provider + "/" + chat.model) + ", but no provider named " +
                              tavrin::short_excerpt(chat.provider) + " is kept now (the known ones: " + known +
                              "); change the chat's model with chat_upsert_thread, or leave --thread out to start "
                              "a new chat",
                          {}};
      }
      co_return Outcome{kUsage,
                        "no provider named " + tavrin::short_excerpt(chat.provider) + " (the known ones: " + known +
                            "); give --model <provider>/<model> with one of them, or add one with upsert_provider",
                        {}};
    }
  }
  // A new chat keeps its question before the turn is sent: no other turn can run in a chat nothing else knows
  // yet, and a program that quits during the turn leaves no moment to keep it after.
  bool question_kept = false;
  if (fresh) {
    chat.thread = tavrin::new_uuid_v4();
    json making = new_thread_request(chat, tavrin::real_clock());
    Outcome made = co_await request(bridge, std::move(making));
    if (made.code != kOk) {
      if (made.message.empty()) {
        const std::string why = answer_error(made.answer);
        if (names_signed_out(why)) {
          made.message = std::string(kChatNeedsSignIn);
        } else {
          made.message = "could not start a chat: " + why;
          if (auto hint = failure_hint("chat_upsert_thread", why)) made.message += "\n" + *hint;
        }
      }
      made.answer.clear();
      co_return made;
    }
    Outcome kept = co_await request(bridge, save_messages_request(chat, messages_with_turn("", chat, "")));
    if (kept.code == kUnreachable) co_return kept;
    question_kept = kept.code == kOk;
  }
  json sending = send_message_request(chat);
  ChatPrinter printer;
  OnPosted on_chunk = [&printer](const nlohmann::ordered_json& chunk) { printer(chunk); };
  const ChatTimings timings = chat_timings();
  const std::string who = chat.provider + "/" + chat.model;
  Watch watch{.notice = timings.notice,
              .limit = timings.limit,
              .waiting = [&printer, &who](std::chrono::seconds silent) { printer.waiting(who, silent); },
              .paused = [&printer] { return printer.awaiting_user(); },
              .abandoned = [&printer] { return printer.output_closed(); }};
  Outcome sent = co_await request(bridge, std::move(sending), std::move(on_chunk), &watch);
  printer.end_waiting();
  printer.end_line();
  const bool gave_up = sent.code == kErrorAnswer && (sent.message == "timeout" || sent.message == "stopped");
  std::string interrupt_failure;
  if (gave_up) {
    // The turn this gave up on is ended too, so it does not run on unseen.
    Outcome cancelled = co_await request(bridge, cancel_request(chat));
    if (cancelled.code != kOk) {
      interrupt_failure = cancelled.message.empty() ? answer_error(cancelled.answer) : cancelled.message;
    }
  }
  // The turn may end on its own between the reader going and the interrupt: nothing is left to stop then.
  const bool over = interrupt_failure.find("no active turn") != std::string::npos;
  const std::string ended = interrupt_failure.empty() ? std::string("the turn was interrupted")
                            : over                    ? std::string("the turn had already ended")
                                : "the turn could not be interrupted (" + interrupt_failure +
                                      "); stop it with tavrin-bridge cancel_message '{\"threadId\":\"" + *chat.thread +
                                      "\"}'";
  if (gave_up && sent.message == "timeout") {
    sent.message = who + " has not answered in " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timings.limit).count()) +
                   " s, so this stopped waiting and " + ended +
                   ". Check that the provider is running and reachable, then ask again, or ask with another --model.";
  } else if (gave_up && sent.signal == SIGPIPE) {
    sent.message = "the answer's reader closed standard output before the answer ended; " + ended + ".";
  } else if (gave_up && sent.signal == SIGHUP) {
    sent.message = "the terminal closed before the answer ended; " + ended + ".";
  } else if (gave_up) {
    sent.message = "stopped at your request; " + ended + ".";
  } else if (sent.code == kErrorAnswer) {
    sent.message = answer_error(sent.answer);
    if (names_signed_out(sent.message)) {
      sent.message = std::string(kChatNeedsSignIn);
    } else if (auto hint = failure_hint("send_message", sent.message)) {
      sent.message += "\n" + *hint;
    }
  } else if (sent.code == kOk && printer.failure()) {
    sent.code = kErrorAnswer;
    sent.message = *printer.failure();
  }
  // A send refused before its turn began (another turn of the chat still running) streamed nothing: its
  // question was never asked, and the user is told to ask again, so it is not kept (a new chat's, kept before
  // the send, stays: it is all the chat holds).
  const bool refused = sent.code == kErrorAnswer && !gave_up && !printer.streamed();
  const bool nothing_to_add = question_kept && printer.text().empty();
  if (!nothing_to_add && (sent.code == kOk || (sent.code == kErrorAnswer && !refused))) {
    // The turn is kept in the chat's history, as the desktop's chat view keeps the turns it sends: a turn that
    // failed or was stopped keeps its question and what came of the answer, so going on with the chat does not
    // lose it. A program that is gone keeps nothing.
    Outcome loaded = co_await request(bridge, load_messages_request(chat));
    Outcome saved = loaded;
    if (loaded.code == kOk) {
      saved = co_await request(
          bridge, save_messages_request(chat, messages_with_turn(loaded.answer, chat, printer.text(), question_kept)));
    }
    // A save answers revision 0 when no chat holds the thread: it was deleted while the answer came. The
    // messages are written all the same, where no chat shows them, so they go again with the deletion.
    const json reply = saved.code == kOk ? tavrin::parse_json(saved.answer).value_or(json()) : json();
    if (reply.is_object() && reply.value("result", json()) == json(0)) {
      (void)co_await request(bridge, delete_thread_request(chat));
      const std::string unkept = "chat " + tavrin::short_excerpt(*chat.thread) +
                                 " was deleted while it answered, so the answer above is not kept in any chat's history";
      if (sent.code == kOk) {
        sent.code = kErrorAnswer;
        sent.message = unkept;
      } else {
        sent.message += "\n  " + unkept;
      }
      sent.answer.clear();
      co_return sent;
    }
    if (saved.code != kOk) {
      // The whole history goes with each save: past what the bridge carries, no turn of this chat can be kept.
      const std::string why =
          saved.code == kUsage
              ? "the chat's history with this turn is more than the " +
                    std::to_string(tavrin::kWebSocketServerMaxMessage >> 20) +
                    " MiB the bridge carries to the program, so no further turn of it can be kept; go on in a new "
                    "chat (tavrin-bridge --chat '...')"
          : saved.message.empty() ? answer_error(saved.answer)
                                  : saved.message;
      if (sent.code == kOk) {
        sent.code = saved.code == kUnreachable ? kUnreachable : kErrorAnswer;
        sent.message = "the answer above was not kept in the chat's history: " + why;
      } else if (question_kept) {
        sent.message += "\n  what came of the answer was not kept in the chat's history: " + why;
      } else {
        sent.message += "\n  the question was not kept in the chat's history either: " + why;
      }
      if (auto hint = failure_hint("chat_save_messages", why)) sent.message += "\n" + *hint;
    }
  }
  sent.answer.clear();
  // After any failure, so that the last line said is how to go on.
  if (fresh && sent.code != kUnreachable) sent.footer = go_on_hint(chat);
  co_return sent;
}

// While a command's answer is slow, a terminal's standard error shows how long it has been awaited, in one
// line rewritten in place and blanked once a message comes; elsewhere (a log, a pipe) nothing is added.
class WaitingLine {
 public:
  explicit WaitingLine(std::string command) : command_(std::move(command)) {}
  void waiting(std::chrono::seconds silent) {
    const std::string notice = "(waiting for " + command_ + ": " +
                               std::to_string(static_cast<long long>(silent.count())) +
                               "s; Ctrl-C stops waiting, not the command)";
    const std::string shown = fitted_notice(notice);
    std::fprintf(stderr, "\r%s", shown.c_str());
    std::fflush(stderr);
    shown_ = tavrin::utf8_scalar_count(shown);
  }
  void heard() {
    if (shown_ == 0) return;
    std::fprintf(stderr, "\r%s\r", std::string(shown_, ' ').c_str());
    std::fflush(stderr);
    shown_ = 0;
  }
  // A Ctrl-C: the notice stays, ended by its line feed, and the next line says what became of the command.
  void stopped() {
    if (shown_ != 0) std::fputc('\n', stderr);
    shown_ = 0;
    tavrin::print_stderr_line("tavrin-bridge: stopped waiting for " + command_ + "; it goes on in the program");
  }

 private:
  std::string command_;
  std::size_t shown_ = 0;  // the width of the notice standing on the line
};

// How long a command is awaited before the terminal is told (TAVRIN_TIMINGS may shorten it).
struct WaitTimings {
  std::chrono::milliseconds notice{2'000};
};
constexpr tavrin::TimingMember<WaitTimings> kWaitTimingMembers[] = {{"bridge_wait_notice_ms", &WaitTimings::notice}};

WaitTimings wait_timings() {
  WaitTimings timings = bridge_timings<WaitTimings>(kWaitTimingMembers);
  timings.notice = std::max(timings.notice, std::chrono::milliseconds(1));
  return timings;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("no command given");
  if ((args[0] == "--help" || args[0] == "-h") && args.size() > 2) return usage(args[0] + " takes one command at most");
  const bool command_help = (args[0] == "--help" || args[0] == "-h") && args.size() == 2;
  if ((args[0] == "--help" || args[0] == "-h") && !command_help) {
    std::fputs(kSynopsis, stdout);
    std::fputs(kHelp, stdout);
    return kOk;
  }
  // Read once for every connection this run makes, as each process mode of the program does.
  const BridgeContext bridge{.http = tavrin::read_http_environment(std::make_shared<tavrin::ExtraCaFiles>()),
                             .restart = restart_timings()};

  if (args[0] == "--events") {
    if (args.size() != 1) return usage("--events takes no arguments");
    Outcome outcome = tavrin::run_current_thread(print_events(bridge));
    if (!outcome.message.empty()) tell(outcome.message);
    return outcome.code;
  }

  if (args[0] == "--chat") {
    auto request = chat_request(args);
    if (!request && request.error().in_input) {
      tavrin::print_stderr_line("tavrin-bridge: " + request.error().text);
      return kUsage;
    }
    if (!request) return usage(request.error().text);
    // A reader that stops reading (a pager quit, `head`) interrupts the turn, which then keeps what came,
    // rather than ending the bridge while the turn runs on unseen.
    std::signal(SIGPIPE, SIG_IGN);
    Outcome outcome = tavrin::run_current_thread(chat(bridge, std::move(*request)));
    if (!outcome.message.empty()) tell(outcome.message);
    if (!outcome.footer.empty()) tavrin::print_stderr_line(outcome.footer);
    return outcome.code;
  }

  const bool list = args[0] == "--commands" || command_help;
  std::expected<json, UsageError> message;
  std::string args_text;
  if (list) {
    if (args.size() != 1 && !command_help) return usage("--commands takes no arguments");
    message = json{{"list", "commands"}};
  } else if (args[0] == "--ui") {
    message = ui_message(args);
  } else if (args[0].starts_with("-")) {
    return usage("unknown option " + args[0]);
  } else if (auto command = command_message(args)) {
    message = std::move(command->message);
    args_text = std::move(command->args_text);
  } else {
    message = std::unexpected(std::move(command).error());
  }
  if (!message && message.error().in_input) {
    const UsageError& wrong = message.error();
    tell(wrong.command.empty() ? wrong.text
                               : wrong.command + ": " + wrong.text + "\n  tavrin-bridge --help " + wrong.command +
                                     " lists its arguments");
    return kUsage;
  }
  if (!message) return usage(message.error().text);

  const json sent_args = message->value("args", json::object());
  const std::string label = args[0] == "--ui" ? "--ui " + args[1] : args[0];
  WaitingLine waiting_line(label);
  const Watch watch{.notice = wait_timings().notice,
                    // No end of its own: a command's body has its own limits. Far below where the
                    // comparison with the clock's nanoseconds would overflow.
                    .limit = std::chrono::hours(24 * 365),
                    .waiting = [&waiting_line](std::chrono::seconds silent) { waiting_line.waiting(silent); },
                    .paused = nullptr,
                    .heard = [&waiting_line] { waiting_line.heard(); },
                    .stops_on_signal = true};
  const bool on_terminal = !list && ::isatty(STDERR_FILENO) == 1;
  Outcome outcome =
      tavrin::run_current_thread(request(bridge, std::move(*message), print_posted, on_terminal ? &watch : nullptr,
                                         std::move(args_text)));
  if (outcome.code == kErrorAnswer && outcome.message == "stopped" && outcome.signal != 0) {
    waiting_line.stopped();
    // Ended by the signal as it would have been, so that a shell's loop around the bridge stops too.
    std::signal(outcome.signal, SIG_DFL);
    std::raise(outcome.signal);
    return 128 + outcome.signal;
  }
  if (outcome.restarted && restarts_on_success(args[0])) {
    tavrin::print_stderr_line("tavrin-bridge: " + args[0] + " succeeded: the desktop program restarts, as it does "
                              "after this command, so it gives no answer");
    return kOk;
  }
  if (list && outcome.code == kUnreachable) {
    // The list is the build's: the program beside the bridge gives it without running.
    if (std::optional<std::string> listed = program_command_list()) outcome = Outcome{kOk, {}, std::move(*listed)};
  }
  if (!outcome.message.empty()) tell(outcome.message);
  if (outcome.answer.empty()) return outcome.code;
  if (command_help && outcome.code == kOk) {
    auto commands = listed_commands(outcome.answer);
    const bool known = commands && std::any_of(commands->begin(), commands->end(),
                                               [&](const Listed& command) { return command.name == args[1]; });
    if (print_command_help(outcome.answer, args[1])) return known ? kOk : kErrorAnswer;
  }
  if (list && outcome.code == kOk && print_command_list(outcome.answer)) return kOk;
  // Printed as received, so members keep the order the command gave them.
  print_json_line(outcome.answer);
  if (outcome.code == kErrorAnswer) {
    std::fflush(stdout);
    auto listed = [&bridge]() -> std::optional<std::vector<Listed>> {
      Outcome list_outcome = tavrin::run_current_thread(request(bridge, json{{"list", "commands"}}));
      return list_outcome.code == kOk ? listed_commands(list_outcome.answer) : std::nullopt;
    };
    tell(command_failure(label, args[0] == "--ui" ? std::string() : args[0], outcome.answer, listed));
    return outcome.code;
  }
  if (outcome.code == kOk && args[0] == "replay_workflow") {
    if (std::optional<std::string> unfinished = unfinished_replay(outcome.answer)) {
      std::fflush(stdout);
      tavrin::print_stderr_line("tavrin-bridge: " + *unfinished);
      return kErrorAnswer;
    }
  }
  if (outcome.code == kOk && args[0] == "test_custom_mcp_server") {
    if (std::optional<std::string> failed = failed_server_test(outcome.answer, sent_args)) {
      std::fflush(stdout);
      tavrin::print_stderr_line("tavrin-bridge: " + *failed);
      return kErrorAnswer;
    }
  }
  return outcome.code;
}
