// A stand-in for the maker's cloud, for tests and trials: it lets the program sign in and chat through
// its built-in "tavrin" provider on a machine that cannot reach the real service. It listens on
// 127.0.0.1 only, over HTTPS with a certificate authority of its own, made fresh at every start and
// written to <state dir>/ca.pem, and answers:
//   GET    /auth/v2/<provider>/desktop?dpop_jkt=..&state=..&code_challenge=..&code_challenge_method=S256
//          the sign-in page the browser is sent to: a 302 to ai.tavrin://oauth/callback?state=..&provider=..
//          &code=<fresh code>, with that link on a line of its own in the text body (so that `curl '<url>'`
//          shows it); a 400 naming what is missing
//   POST   /auth/v2/<provider>/exchange   a session of the fixed account ada@example.com once PKCE (S256) and
//          the DPoP proof check out: its signature, its key's thumbprint equal to the page's dpop_jkt, htm, htu
//   POST   /auth/v2/refresh               new tokens for a refresh token it issued, proved by the session's key
//   GET    /auth/v2/sessions, DELETE /auth/v2/sessions[/<id>]   the session list and its revocation
//   POST   /auth/v2/logout                204, the session of the revocation handle forgotten
//   GET    /v1/openrouter/catalog         a catalogue of one model
//   POST   /v1/feedback                   a feedback report kept by its submission id: 202 and a receipt
//          {"report_id", "status": "received"} when new, the same receipt for the same report again, 409
//          for another report under a known id, 413 over 2 MiB, 400 for a body that is no report
//   POST   /v1/openrouter/responses, /v1/openrouter/chat/completions   a short fixed answer, streamed or
//          whole as asked; with --relay, the request handed to that OpenAI-compatible base URL and its
//          answer streamed back; with --tool-answers FILE (a JSON object from tool name to an array of
//          argument objects), a chat completion that forces one of those tools (or, under "required",
//          offers one) is answered with a call of it, the arguments given in turn, the last again; the
//          file's "required" entry ([{"name", "arguments"}, ...]) answers every "required" request in turn;
//          one asking for a JSON object (response_format json_object) takes the objects under "json_object"
//          in turn as its message text
// Every call after the sign-in needs `Authorization: DPoP <access token>` and a proof bound to that token
// and signed by the key that signed in; the origin itself (GET or HEAD /) answers 200 to reachability checks. At start it prints to standard output the shell lines that point
// the program at it (a file of them can be sourced) and a line saying it is ready; each request goes to
// standard error on one line, query values redacted. SIGINT or SIGTERM ends it.
//
//   fake_maker_cloud [--port N] [--state-dir DIR] [--relay http://127.0.0.1:8080/v1] [--tool-answers FILE]
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "core/encoding.hpp"
#include "fakes/fake_cloud_account.hpp"
#include "fakes/fake_maker_api.hpp"
#include "fakes/fake_sign_in_cloud.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Usage: fake_maker_cloud [--port N] [--state-dir DIR] [--relay URL]\n"
    "                        [--tool-answers FILE]\n"
    "A stand-in for the Tavrin cloud on https://127.0.0.1 (sign-in, sessions, model\n"
    "proxy), for tests and trials.\n"
    "  --port N         the port to listen on (default: a free one)\n"
    "  --state-dir DIR  where ca.pem is written (default: a private temporary\n"
    "                   folder, removed at exit)\n"
    "  --relay URL      hand model requests to this OpenAI-compatible base URL on\n"
    "                   this machine (e.g. http://127.0.0.1:8080/v1 of a local\n"
    "                   llama server); default: a fixed short answer\n"
    "  --tool-answers FILE\n"
    "                   answer chat completions that force a tool named in FILE\n"
    "                   ({\"tool\": [arguments, ...]}) with a call of that tool\n"
    "It prints the environment the program needs as shell lines, then a line saying\n"
    "it is ready.\n";

struct Options {
  std::uint16_t port = 0;
  std::optional<fs::path> state_dir;
  std::optional<std::string> relay;
  std::optional<std::string> tool_answers;
};

int refuse(const std::string& text) {
  std::fprintf(stderr, "fake_maker_cloud: %s\n", text.c_str());
  return 2;
}

// A shell word: single-quoted unless it needs no quoting.
std::string shell_word(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-:") ==
                           std::string::npos) {
    return text;
  }
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The target with every query value replaced, so that no code, state or challenge reaches the log.
std::string redacted_target(const tavrin::test::RecordedRequest& request) {
  const std::size_t q = request.target.find('?');
  if (q == std::string::npos) return request.target;
  std::string out = request.target.substr(0, q);
  auto fields = tavrin::form_decode_fields(std::string_view(request.target).substr(q + 1));
  if (!fields) return out + "?[redacted]";
  char separator = '?';
  for (const auto& [name, value] : *fields) {
    out += separator + name + "=[redacted]";
    separator = '&';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--port" && has_value) {
      const std::string text = argv[++i];
      char* end = nullptr;
      const long port = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || port < 1 || port > 65535) return refuse("--port takes a number from 1 to 65535");
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--state-dir" && has_value) {
      options.state_dir = fs::path(argv[++i]);
    } else if (arg == "--relay" && has_value) {
      options.relay = argv[++i];
      if (auto allowed = tavrin::test::check_loopback_relay(*options.relay); !allowed) {
        return refuse(allowed.error().what());
      }
    } else if (arg == "--tool-answers" && has_value) {
      std::ifstream in(argv[++i]);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in && !in.eof()) return refuse(std::string("cannot read ") + argv[i]);
      options.tool_answers = std::move(text);
    } else {
      std::fputs(kUsage, stderr);
      const bool takes_value = arg == "--port" || arg == "--state-dir" || arg == "--relay" || arg == "--tool-answers";
      return refuse(takes_value ? arg + " needs a value" : "unknown argument: " + arg);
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
  if (options.state_dir) {
    state_dir = *options.state_dir;
    fs::create_directories(state_dir, ec);
    if (ec) return refuse("cannot create " + state_dir.string() + ": " + ec.message());
  } else {
    std::string pattern = (fs::temp_directory_path() / "fake-maker-cloud-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return refuse("cannot create a temporary folder");
    state_dir = pattern;
    temporary = true;
  }
  state_dir = fs::absolute(state_dir);

  int status = 0;
  try {
    tavrin::test::FakeHttpServerOptions server_options;
    server_options.port = options.port;
    server_options.on_answered = [](const tavrin::test::RecordedRequest& request, int answered) {
      std::fprintf(stderr, "[fake_maker_cloud] %s %s -> %d\n", request.method.c_str(), redacted_target(request).c_str(),
                   answered);
      std::fflush(stderr);
    };
    tavrin::test::FakeMakerApi api(std::move(server_options));
    tavrin::test::FakeSignInCloud sign_in(api);
    tavrin::test::FakeCloudAccount account(api, sign_in,
                                          {.relay_base_url = options.relay, .tool_answers_json = options.tool_answers});

    const fs::path ca = state_dir / "ca.pem";
    {
      std::ofstream out(ca, std::ios::trunc);
      out << api.certificate_pem();
      if (!out) throw std::runtime_error("cannot write " + ca.string());
    }
    std::printf("# The Tavrin cloud stand-in; it signs in %s (user %s).\n", tavrin::test::kSignInEmail,
                tavrin::test::kSignInUserId);
    std::printf("export TAVRIN_API_BASE_URL=%s\n", shell_word(api.base_url()).c_str());
    std::printf("export TAVRIN_EXTRA_CA_FILE=%s\n", shell_word(ca.string()).c_str());
    std::printf("# fake_maker_cloud ready on %s%s%s\n", api.base_url().c_str(), options.relay ? ", relaying to " : "",
                options.relay ? options.relay->c_str() : "");
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    std::fprintf(stderr, "[fake_maker_cloud] stopping on signal %d\n", received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_maker_cloud: %s\n", e.what());
    status = 1;
  }
  if (temporary) fs::remove_all(state_dir, ec);
  return status;
}
