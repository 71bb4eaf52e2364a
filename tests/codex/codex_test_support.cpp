#include "codex/codex_test_support.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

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
    return fail("the pinned agent runtime is not in " + package.string() + "; run scripts/setup");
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

Result<std::string> read_line(int fd, std::string& pending) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    if (auto newline = pending.find('\n'); newline != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("no line within the test's deadline");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return fail("the stream ended");
    pending.append(buffer, static_cast<std::size_t>(n));
  }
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
