#include "e2e/desktop_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>

#include "core/files.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/run_program.hpp"
#include "support/stored_session.hpp"

extern char** environ;

namespace tavrin::e2e {

std::map<std::string, std::string> desktop_environment(const std::filesystem::path& root,
                                                       const std::optional<std::filesystem::path>& runtime) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* name : {"CODEX_CA_CERTIFICATE", "SSL_CERT_FILE", "TAVRIN_TEST_HOOKS_FILE"}) env.erase(name);
  env["HOME"] = (root / "home").string();
  env["XDG_DATA_HOME"] = (root / "data").string();
  env["XDG_CONFIG_HOME"] = (root / "config").string();
  env["XDG_CACHE_HOME"] = (root / "cache").string();
  env["XDG_RUNTIME_DIR"] = (root / "run").string();
  env["TAVRIN_ROUTING_PORT"] = std::to_string(test::free_loopback_port());
  if (runtime) env["TAVRIN_CODEX_APP_SERVER"] = runtime->string();
  for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    env[proxy] = "http://127.0.0.1:9";
  }
  env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost";
  return env;
}

nlohmann::json bridge_answer(const std::filesystem::path& root, const std::vector<std::string>& args) {
  std::map<std::string, std::optional<std::string>> env{{"XDG_RUNTIME_DIR", (root / "run").string()}};
  test::ProgramRun run = test::run_program(test::built_program("tavrin-bridge"), args, env);
  const auto last = run.out.find_last_of('\n', run.out.size() >= 2 ? run.out.size() - 2 : 0);
  nlohmann::json answer = nlohmann::json::parse(run.out.substr(last == std::string::npos ? 0 : last + 1), nullptr, false);
  return answer.is_discarded() ? nlohmann::json{{"ok", false}, {"out", run.out}, {"err", run.err}} : answer;
}

Result<platform::ChildProcess> start_desktop_program(const std::filesystem::path& root,
                                                     const std::map<std::string, std::string>& env,
                                                     const std::filesystem::path& err) {
  platform::ProcessOptions options{.program = test::built_program("Tavrin"), .env = env};
  options.stdout_mode = platform::Stdio::null;
  int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error("open " + err.string(), errno));
  options.stderr_mode = platform::Stdio::fd;
  options.stdio_fds[2] = fd;
  auto child = platform::spawn_process(options);
  ::close(fd);
  if (!child) return child;
  // The program is up once its bridge answers.
  const bool up = test::eventually([&] {
    return bridge_answer(root, {"codex_approval_modes"}).value("ok", false) || child->try_wait().has_value();
  });
  if (!up || child->try_wait().has_value()) {
    return fail("the program did not come up:\n" + read_file(err).value_or(""));
  }
  return child;
}

SignedInDesktopTest::SignedInDesktopTest(std::string name, std::map<std::string, std::string> extra_env)
    : name_(std::move(name)), extra_env_(std::move(extra_env)) {}

void SignedInDesktopTest::SetUp() {
  std::string pattern = "/tmp/tavrin-" + name_ + "-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  for (const char* dir : {"home", "data/Tavrin", "config", "cache", "run"}) std::filesystem::create_directories(root_ / dir);
  std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, kAccount));
  env_ = desktop_environment(root_, std::nullopt);
  for (const auto& [name, value] : extra_env_) env_[name] = value;
  err_ = root_ / "desktop.err";
  auto child = start_desktop_program(root_, env_, err_);
  ASSERT_TRUE(child) << child.error().what();
  desktop_.emplace(std::move(*child));
}

void SignedInDesktopTest::TearDown() {
  if (desktop_) {
    (void)bridge({"--ui", "tray-menu", "quit"});
    if (!desktop_->wait_for(std::chrono::seconds(120))) (void)desktop_->kill(SIGKILL);
    desktop_.reset();
  }
  if (HasFailure()) std::cerr << "desktop standard error:\n" << read_file(err_).value_or("") << "\n";
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

}  // namespace tavrin::e2e
