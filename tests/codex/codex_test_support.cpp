#include "codex/codex_test_support.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/peer.hpp"

extern char** environ;

namespace tavrin::codex::test_support {
namespace fs = std::filesystem;

// As in the desktop program: a write to a runtime that already ended fails for its writer instead of
// ending the test process.
[[maybe_unused]] const bool kSigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

Result<fs::path> pinned_runtime_package() {
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  if (source == nullptr) return fail("TAVRIN_SOURCE_DIR is not set; run the test through ctest");
  const fs::path package = fs::path(source) / ".deps" / "codex-0.165.0" / "package";
  if (!fs::exists(package / "codex-package.json")) {
    return fail(test::peer_missing("the pinned agent runtime in " + package.string(),
                                   test::setup_step::npm(kPinnedRuntimeNpmPackage)));
  }
  return package;
}

fs::path pinned_runtime_executable(const fs::path& package) { return package / "bin" / "codex"; }

std::map<std::string, std::string> runtime_test_environment(const fs::path& home) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (auto eq = text.find('='); eq != std::string_view::npos) env[std::string(text.substr(0, eq))] = text.substr(eq + 1);
  }
  env["CODEX_HOME"] = home.string();
  env["TAVRIN_ROUTER_KEY"] = "test-router-key";
  for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    env[proxy] = "http://127.0.0.1:9";
  }
  env.erase("NO_PROXY");
  env.erase("no_proxy");
  return env;
}


Result<std::string> RuntimeSession::request_line(const std::string& line) {
  const std::string data = line + "\n";
  if (::write(child_.stdin_pipe().get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    return fail("write to the runtime failed");
  }
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(std::string reply, read_line(child_.stdout_pipe().get(), pending_));
    if (reply.find("\"id\"") != std::string::npos) return reply;
  }
}

Result<RuntimeSession> start_pinned_runtime(const fs::path& package, const fs::path& home) {
  platform::ProcessOptions options{.program = pinned_runtime_executable(package),
                                   .args = {"app-server", "--strict-config"}};
  options.env = runtime_test_environment(home);
  options.cwd = home;
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::null;
  TAVRIN_ASSIGN_OR_RETURN(platform::ChildProcess child, platform::spawn_process(options));
  return RuntimeSession(std::move(child));
}

}  // namespace tavrin::codex::test_support
