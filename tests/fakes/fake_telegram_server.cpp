// A stand-in for the Telegram Bot API, for trying the program's Telegram channel on a machine that cannot
// reach the service: FakeTelegram (the Bot API's wire on loopback HTTPS, the bot 123:abc named
// @tavrin_test_bot) as a program of its own, with a plain-HTTP chat beside it that plays the person writing
// to the bot:
//   POST /chat/<chat id>   the body (plain text) arrives as that person's message at the bot's next getUpdates
//   GET  /chat/<chat id>   the texts the bot sent to that chat and this stand-in accepted, one a line, oldest
//                          first (a send answered with a fault below is not among them)
// and two switches that make it misbehave, for trying how the program takes a failing service:
//   POST /fault/<method>   the next answers of that Bot API method (getUpdates, sendMessage, ...) are the
//                          body's: {"status":429,"headers":{"Retry-After":"5"},"body":"...","delay_ms":0,
//                          "cut":false,"times":1} (every key optional: by default a 500 with a Bot API error
//                          body, once; a "body" that is not a text, {"ok":true,...} say, is answered as its
//                          JSON; "cut" drops the connection mid-body, "times":0 takes a fault back; a key of
//                          the wrong type is refused with a 400)
//   POST /update           the body (a JSON object) is queued as a raw update, as given (the same update twice)
// Its certificate authority is written to <state dir>/ca.pem, after the certificates of the file
// TAVRIN_EXTRA_CA_FILE names at its start (so that a program already pointed at another stand-in keeps trusting
// that one). It is made fresh at the first start in a state dir and kept there (server.pem, server-key.pem), so
// that a stand-in started again on the same --state-dir and --port is trusted by a program that is still running. At start it prints to standard output the shell lines that
// point the program and the chat at it (a file of them can be sourced) and a line saying it is ready; each
// Bot API request goes to standard error on one line, the token left out. SIGINT or SIGTERM ends it. Its
// update and message ids count up from the clock, so that a restarted stand-in goes on above the last run's.
//
//   fake_telegram_server [--state-dir DIR] [--port N]
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"
#include "fakes/fake_telegram.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kUsage =
    "Usage: fake_telegram_server [--state-dir DIR] [--port N]\n"
    "A stand-in for the Telegram Bot API on https://127.0.0.1 (the bot 123:abc, @tavrin_test_bot), for tests and\n"
    "trials, with a chat on http://127.0.0.1 that plays the person writing to the bot:\n"
    "  POST <chat>/<chat id>  the body arrives as that person's message\n"
    "  GET  <chat>/<chat id>  the texts the bot sent to that chat, one a line\n"
    "  POST <chat>/../fault/<method>  the next answers of that Bot API method are the body's (JSON: status,\n"
    "                   headers, body (a text, or JSON answered as written), delay_ms, cut, times; a 500\n"
    "                   once by default; times 0 takes it back)\n"
    "  POST <chat>/../update  the body (a JSON object) is queued as a raw update\n"
    "  --state-dir DIR  where ca.pem is written (default: a private temporary folder, removed at exit); it holds\n"
    "                   the certificates of $TAVRIN_EXTRA_CA_FILE too, and the certificate is kept there for\n"
    "                   the next start\n"
    "  --port N         the Bot API's port (default: a free one), so that a stand-in started again is found\n"
    "                   where the program looks\n"
    "It prints the environment the program needs as shell lines, then a line saying it is ready.\n";

int refuse(const std::string& text) {
  std::fprintf(stderr, "fake_telegram_server: %s\n", text.c_str());
  return 2;
}

std::string shell_word(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-:") ==
                           std::string::npos) {
    return text;
  }
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The chat id of "/chat/<id>", none for anything else.
std::optional<std::int64_t> chat_of(const std::string& path) {
  constexpr std::string_view prefix = "/chat/";
  if (!path.starts_with(prefix) || path.size() == prefix.size() || path.size() > prefix.size() + 18) return std::nullopt;
  std::int64_t id = 0;
  for (char c : path.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  return id;
}

tavrin::test::FakeReply text_reply(int status, std::string body) {
  return {.status = status, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = std::move(body)};
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> wanted_state_dir;
  std::uint16_t wanted_port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--state-dir" && i + 1 < argc) {
      wanted_state_dir = fs::path(argv[++i]);
    } else if (arg == "--port" && i + 1 < argc) {
      const std::string text = argv[++i];
      char* end = nullptr;
      const long port = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || port < 1 || port > 65535) return refuse("--port wants 1 to 65535, not " + text);
      wanted_port = static_cast<std::uint16_t>(port);
    } else {
      std::fputs(kUsage, stderr);
      return refuse(arg == "--state-dir" || arg == "--port" ? arg + " needs a value" : "unknown argument: " + arg);
    }
  }

  // Blocked before any thread starts, so that only sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  fs::path state_dir;
  bool temporary = false;
  std::error_code ec;
  if (wanted_state_dir) {
    state_dir = *wanted_state_dir;
    fs::create_directories(state_dir, ec);
    if (ec) return refuse("cannot create " + state_dir.string() + ": " + ec.message());
  } else {
    std::string pattern = (fs::temp_directory_path() / "fake-telegram-server-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return refuse("cannot create a temporary folder");
    state_dir = pattern;
    temporary = true;
  }
  state_dir = fs::absolute(state_dir);

  std::string trusted_before;
  if (const char* extra = std::getenv("TAVRIN_EXTRA_CA_FILE"); extra != nullptr && *extra != '\0') {
    trusted_before = read_whole(extra);
    // Most often the file of a stand-in that has ended since: what it held is trusted no longer.
    if (std::error_code missing; !fs::is_regular_file(extra, missing) || trusted_before.empty()) {
      std::fprintf(stderr,
                   "fake_telegram_server: TAVRIN_EXTRA_CA_FILE names %s, which holds no certificate (a stand-in that "
                   "wrote it has ended?), so %s holds only this stand-in's: a program pointed at it trusts no other "
                   "stand-in\n",
                   extra, (state_dir / "ca.pem").c_str());
    }
    if (!trusted_before.empty() && !trusted_before.ends_with('\n')) trusted_before += '\n';
  }

  int status = 0;
  try {
    tavrin::test::FakeTelegramOptions options;
    // Ids above those of an earlier run of this stand-in: the program keeps the id of the last update it
    // took and asks only for later ones, as Telegram's ids only grow, so ids counted from 100 again would
    // leave a restarted stand-in's first messages unanswered. A thousand a second since the epoch stays above.
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    options.first_update_id = seconds * 1000;
    options.first_message_id = seconds * 1000;
    options.port = wanted_port;
    // A certificate kept from an earlier start in this state dir, else a new one, kept for the next start.
    // A test certificate is good for a week: one kept for six days is made anew before it runs out.
    const fs::path kept_certificate = state_dir / "server.pem";
    const fs::path kept_key = state_dir / "server-key.pem";
    tavrin::test::TestCertificate identity{read_whole(kept_certificate), read_whole(kept_key)};
    std::error_code age_unknown;
    const auto made = fs::last_write_time(kept_certificate, age_unknown);
    const bool fresh = !age_unknown && fs::file_time_type::clock::now() - made < std::chrono::hours(24 * 6);
    if (!fresh || identity.certificate_pem.empty() || identity.private_key_pem.empty()) {
      identity = tavrin::test::make_test_certificate(options.certificate_hosts);
      if (!temporary) {
        std::ofstream(kept_certificate, std::ios::trunc) << identity.certificate_pem;
        std::ofstream key_out(kept_key, std::ios::trunc);
        fs::permissions(kept_key, fs::perms::owner_read | fs::perms::owner_write, ec);
        key_out << identity.private_key_pem;
        if (!key_out) throw std::runtime_error("cannot write " + kept_key.string());
      }
    }
    options.certificate = identity;
    const std::string token_prefix = "/bot" + options.token + "/";
    // The sendMessage bodies answered 2xx, for the chat's GET: a faulted send did not reach the chat.
    struct Accepted {
      std::mutex mutex;
      std::vector<json> bodies;
    };
    auto accepted = std::make_shared<Accepted>();
    options.on_answered = [token_prefix, accepted](const tavrin::test::RecordedRequest& request, int answered) {
      if (request.path.ends_with("/sendMessage") && answered >= 200 && answered <= 299) {
        std::lock_guard lock(accepted->mutex);
        accepted->bodies.push_back(json::parse(request.body, nullptr, false));
      }
      std::string shown = request.path;
      if (shown.starts_with(token_prefix)) shown = "/bot<token>/" + shown.substr(token_prefix.size());
      std::fprintf(stderr, "[fake_telegram_server] %s %s -> %d\n", request.method.c_str(), shown.c_str(), answered);
      std::fflush(stderr);
    };
    tavrin::test::FakeTelegram telegram(std::move(options));

    tavrin::test::FakeHttpServer chat;
    chat.on("POST", "/chat/*", [&telegram](const tavrin::test::RecordedRequest& request) {
      auto id = chat_of(request.path);
      if (!id) return text_reply(404, "no such chat\n");
      if (request.body.empty()) return text_reply(400, "the message is empty\n");
      telegram.push_message(*id, request.body);
      return text_reply(200, "");
    });
    chat.on("GET", "/chat/*", [accepted](const tavrin::test::RecordedRequest& request) {
      auto id = chat_of(request.path);
      if (!id) return text_reply(404, "no such chat\n");
      std::string lines;
      std::lock_guard lock(accepted->mutex);
      for (const json& sent : accepted->bodies) {
        if (!sent.is_object() || !sent.contains("chat_id") || !sent["text"].is_string()) continue;
        const json& to = sent["chat_id"];
        const std::string chat_id = to.is_string() ? to.get<std::string>() : to.dump();
        if (chat_id == std::to_string(*id)) lines += sent["text"].get<std::string>() + "\n";
      }
      return text_reply(200, std::move(lines));
    });

    chat.on("POST", "/fault/*", [&telegram](const tavrin::test::RecordedRequest& request) {
      const std::string method = request.path.substr(std::string_view("/fault/").size());
      const json fault = json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
      if (method.empty() || !fault.is_object()) return text_reply(400, "want /fault/<method> and a JSON object\n");
      try {
        tavrin::test::FakeReply reply{.status = fault.value("status", 500)};
        if (fault.contains("headers") && fault["headers"].is_object()) {
          for (const auto& [name, value] : fault["headers"].items()) {
            reply.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
          }
        }
        // A text is answered as it is; any other JSON value (a Bot API answer object, say) as its JSON.
        std::string body = std::string(R"({"ok":false,"error_code":)") + std::to_string(reply.status) +
                           R"(,"description":"fault"})";
        if (fault.contains("body")) {
          const json& given = fault["body"];
          body = given.is_string() ? given.get<std::string>() : given.dump();
        }
        if (fault.value("cut", false)) {
          reply.chunks = {body.substr(0, body.size() / 2), body.substr(body.size() / 2)};
          reply.cut_after_chunks = true;
        } else {
          reply.body = body;
        }
        reply.delay = std::chrono::milliseconds(fault.value("delay_ms", 0));
        telegram.fail_next(method, std::move(reply), fault.value("times", 1));
      } catch (const json::type_error& e) {
        return text_reply(400, std::string("a key of the fault has the wrong type: ") + e.what() + "\n");
      }
      return text_reply(200, "");
    });
    chat.on("POST", "/update", [&telegram](const tavrin::test::RecordedRequest& request) {
      json update = json::parse(request.body, nullptr, false);
      if (!update.is_object()) return text_reply(400, "the update is not a JSON object\n");
      telegram.push_update(std::move(update));
      return text_reply(200, "");
    });

    const fs::path ca = state_dir / "ca.pem";
    {
      std::ofstream out(ca, std::ios::trunc);
      // TAVRIN_EXTRA_CA_FILE may be this very file, from the start before: the certificate goes in once.
      out << trusted_before;
      if (trusted_before.find(telegram.certificate_pem()) == std::string::npos) out << telegram.certificate_pem();
      if (!out) throw std::runtime_error("cannot write " + ca.string());
    }
    std::printf("# The Telegram Bot API stand-in; its bot @tavrin_test_bot has the token 123:abc.\n");
    std::printf("export TAVRIN_TELEGRAM_API_BASE_URL=%s\n", shell_word(telegram.api_base()).c_str());
    std::printf("export TAVRIN_EXTRA_CA_FILE=%s\n", shell_word(ca.string()).c_str());
    std::printf("export TELEGRAM_CHAT=%s\n", shell_word(chat.url("/chat")).c_str());
    std::printf("# fake_telegram_server ready on %s\n", telegram.api_base().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    std::fprintf(stderr, "[fake_telegram_server] stopping on signal %d\n", received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_telegram_server: %s\n", e.what());
    status = 1;
  }
  if (temporary) fs::remove_all(state_dir, ec);
  return status;
}
