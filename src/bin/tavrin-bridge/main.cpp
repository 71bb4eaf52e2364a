// tavrin-bridge: drives the running desktop program through its interface bridge.
//
//   tavrin-bridge <command> [json-args]           calls one command and prints its answer; an argument
//                                                 {"__channel": n} opens a channel, and every message the
//                                                 command posts on it is printed as one JSON line first
//   tavrin-bridge --ui <kind> [value] [key=value]  sends one user action (tray-menu quit, window close, ...)
//   tavrin-bridge --events                         prints events as they arrive, one JSON line each
//
// Exit codes: 0 ok, 1 an error answer, 2 no desktop program to talk to (or a usage error).
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/websocket.hpp"
#include "platform/framework/bridge.hpp"

namespace {

using nlohmann::json;
namespace fw = tavrin::platform::framework;

constexpr int kOk = 0;
constexpr int kErrorAnswer = 1;
constexpr int kUnreachable = 2;

const char* const kUsage =
    "usage: tavrin-bridge <command> [json-args]\n"
    "       tavrin-bridge --ui <kind> [value] [key=value ...]\n"
    "       tavrin-bridge --events\n"
    "kinds: tray-menu <item>, tray-icon <button>, window <op>, shortcut <keys>, deep-link <url>, inspect\n";

int usage(const char* problem) {
  std::fprintf(stderr, "tavrin-bridge: %s\n%s", problem, kUsage);
  return kUnreachable;
}

// The field a --ui kind's value goes into.
std::string value_key(const std::string& kind) {
  static const std::map<std::string, std::string> kKeys = {
      {"tray-menu", "item"}, {"tray-icon", "button"}, {"window", "op"}, {"shortcut", "keys"}, {"deep-link", "url"}};
  auto it = kKeys.find(kind);
  return it == kKeys.end() ? "value" : it->second;
}

struct Outcome {
  int code = kOk;
  std::string message;  // for standard error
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

// Sends one request with id 1 and prints the answer to it.
tavrin::Task<Outcome> request(json message) {
  auto ws = co_await open_bridge();
  if (!ws) co_return Outcome{kUnreachable, ws.error().what()};
  message["id"] = 1;
  if (auto sent = co_await (*ws)->send_text(message.dump()); !sent) {
    co_return Outcome{kUnreachable, sent.error().what()};
  }
  while (true) {
    auto text = co_await (*ws)->receive_text();
    if (!text) co_return Outcome{kUnreachable, "the desktop program closed the connection before answering"};
    auto answer = tavrin::parse_json(*text).value_or(json());
    if (answer.is_object() && answer.contains("channel") && answer.contains("message")) {
      // Members in the order the command gave them.
      auto posted = nlohmann::ordered_json::parse(*text, nullptr, false);
      std::printf("%s\n", posted["message"].dump(-1, ' ', false, json::error_handler_t::replace).c_str());
      std::fflush(stdout);
      continue;
    }
    if (!answer.is_object() || answer.contains("event") || answer.value("id", json()) != json(1)) continue;
    // Printed as received, so members keep the order the command gave them.
    std::printf("%s\n", text->c_str());
    co_await (*ws)->close();
    co_return Outcome{answer.value("ok", false) ? kOk : kErrorAnswer, {}};
  }
}

tavrin::Task<Outcome> print_events() {
  auto ws = co_await open_bridge();
  if (!ws) co_return Outcome{kUnreachable, ws.error().what()};
  while (true) {
    auto text = co_await (*ws)->receive_text();
    if (!text) co_return Outcome{kOk, {}};
    auto message = tavrin::parse_json(*text).value_or(json());
    if (!message.is_object() || !message.contains("event")) continue;
    std::printf("%s\n", text->c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    if (args.empty()) return usage("no command given");
    std::fputs(kUsage, stdout);
    return kOk;
  }

  // The request to send; none for --events.
  std::optional<json> message;
  if (args[0] == "--events") {
    if (args.size() != 1) return usage("--events takes no arguments");
  } else if (args[0] == "--ui") {
    if (args.size() < 2) return usage("--ui needs a kind");
    message = json{{"ui", args[1]}};
    for (std::size_t i = 2; i < args.size(); ++i) {
      auto eq = args[i].find('=');
      if (i == 2 && eq == std::string::npos) {
        (*message)[value_key(args[1])] = args[i];
        continue;
      }
      if (eq == std::string::npos || eq == 0) return usage(("expected key=value, got " + args[i]).c_str());
      // A value that reads as JSON (a number, true, an object) is sent as such, anything else as text.
      auto value = tavrin::parse_json(args[i].substr(eq + 1));
      (*message)[args[i].substr(0, eq)] = value ? std::move(*value) : json(args[i].substr(eq + 1));
    }
  } else {
    if (args[0].starts_with("-")) return usage(("unknown option " + args[0]).c_str());
    if (args.size() > 2) return usage("too many arguments");
    json command_args = json::object();
    if (args.size() == 2) {
      auto parsed = tavrin::parse_json(args[1]);
      if (!parsed) return usage(("json-args is not JSON: " + parsed.error().what()).c_str());
      if (!parsed->is_object()) return usage("json-args must be a JSON object");
      command_args = std::move(*parsed);
    }
    message = json{{"cmd", args[0]}, {"args", std::move(command_args)}};
  }

  Outcome outcome = message ? tavrin::run_current_thread(request(std::move(*message)))
                            : tavrin::run_current_thread(print_events());
  if (!outcome.message.empty()) std::fprintf(stderr, "tavrin-bridge: %s\n", outcome.message.c_str());
  return outcome.code;
}
