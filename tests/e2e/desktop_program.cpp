#include "e2e/desktop_program.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "core/files.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/run_program.hpp"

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

}  // namespace tavrin::e2e
