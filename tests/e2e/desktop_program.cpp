#include "e2e/desktop_program.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "core/files.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/run_program.hpp"
#include "support/stored_session.hpp"

namespace tavrin::e2e {

std::map<std::string, std::string> desktop_environment(const std::filesystem::path& root,
                                                       const std::optional<std::filesystem::path>& runtime) {
  std::map<std::string, std::string> env = test::process_environment();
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

nlohmann::json acme_provider(const std::string& base_url, const std::vector<std::string>& models) {
  return {{"provider",
           {{"id", "acme"},
            {"kind", "open_ai_compatible"},
            {"display_name", "Acme"},
            {"base_url", base_url},
            {"api_key", "sk-acme-test"},
            {"models", models}}}};
}

Result<platform::ChildProcess> start_desktop_program(const std::filesystem::path& root,
                                                     const std::map<std::string, std::string>& env,
                                                     const std::filesystem::path& err) {
  auto child = test::spawn_logging_to({.program = test::built_program("Tavrin"), .env = env}, err);
  if (!child) return child;
  // The program is up once its bridge answers. Each ask starts a tavrin-bridge, which under the sanitizers
  // costs as much processor time as a test, so none is started before this program has written its bridge
  // file (one an earlier program of this root left names another process).
  const auto bridge_file = root / "run" / "Tavrin" / "bridge.json";
  const auto bridge_written = [&] {
    const nlohmann::json doc = nlohmann::json::parse(read_file(bridge_file).value_or(""), nullptr, false);
    return doc.is_object() && doc.value("pid", -1) == child->pid();
  };
  const bool up = test::eventually([&] {
    if (child->try_wait().has_value()) return true;
    return bridge_written() && bridge_answer(root, {"codex_approval_modes"}).value("ok", false);
  });
  if (!up || child->try_wait().has_value()) {
    return fail("the program did not come up:\n" + read_file(err).value_or(""));
  }
  return child;
}

nlohmann::json complete_sign_in_into_session(const std::filesystem::path& root, const platform::ChildProcess& desktop,
                                             const std::string& state, const std::string& provider) {
  const nlohmann::json done =
      bridge_answer(root, {"complete_oauth_sign_in", nlohmann::json{{"state", state}, {"provider", provider}}.dump()});
  // The restart that ends a sign-in may come before its answer, which the bridge takes for the success.
  EXPECT_TRUE(done.value("ok", false) ||
              done.value("err", "").starts_with(
                  "tavrin-bridge: complete_oauth_sign_in succeeded: the desktop program restarts"))
      << done.dump();
  nlohmann::json session;
  const bool authenticated = test::eventually([&] {
    if (desktop.try_wait().has_value()) return true;
    session = bridge_answer(root, {"get_auth_session"});
    return session.value("ok", false) && session["result"].value("status", "") == "authenticated";
  });
  EXPECT_FALSE(desktop.try_wait().has_value()) << "the program ended instead of restarting";
  EXPECT_TRUE(authenticated) << session.dump();
  if (!session.value("ok", false) || session["result"].value("status", "") != "authenticated") return nullptr;
  return session["result"];
}

Result<platform::ChildProcess> listen_to_program_events(const std::filesystem::path& root) {
  platform::ProcessOptions options{
      .program = "/bin/sh",
      .args = {"-c", "exec \"$0\" --events >>\"$1\"", test::built_program("tavrin-bridge").string(),
               (root / "events.log").string()},
      .env = std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", (root / "run").string()}, {"PATH", "/usr/bin:/bin"}}};
  options.stdin_mode = platform::Stdio::null;
  auto listener = platform::spawn_process(options);
  if (!listener) return listener;
  // `--events` says nothing as it connects: it is known to hear the program only once it printed an event,
  // here the window's zoom stepping in and back, which nothing the tests look at depends on.
  const bool heard = test::eventually([&] {
    (void)bridge_answer(root, {"change_window_zoom", R"({"action":"in"})"});
    (void)bridge_answer(root, {"change_window_zoom", R"({"action":"reset"})"});
    return !program_events_named(root, "window-zoom-changed").empty() || listener->try_wait().has_value();
  });
  if (!heard || listener->try_wait().has_value()) {
    return fail("the events listener never heard the program: " + read_file(root / "events.log").value_or(""));
  }
  return listener;
}

std::vector<nlohmann::json> program_events_named(const std::filesystem::path& root, const std::string& name) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(read_file(root / "events.log").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.value("event", "") == name) out.push_back(event.value("payload", nlohmann::json()));
  }
  return out;
}

Result<std::filesystem::path> make_private_root(const std::string& name) {
  std::string pattern = "/tmp/tavrin-" + name + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return fail(errno_error("mkdtemp " + pattern, errno));
  const std::filesystem::path root = pattern;
  for (const char* dir : {"home", "data/Tavrin", "config", "cache", "run"}) std::filesystem::create_directories(root / dir);
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  return root;
}

void quit_desktop_program(const std::filesystem::path& root, std::optional<platform::ChildProcess>& desktop,
                          std::chrono::seconds limit) {
  if (!desktop) return;
  (void)bridge_answer(root, {"--ui", "tray-menu", "quit"});
  if (!desktop->wait_for(limit)) (void)desktop->kill(SIGKILL);
  desktop.reset();
}

Terminal Terminal::start(const std::map<std::string, std::string>& env, const std::vector<std::string>& args) {
  platform::ProcessOptions options{.program = test::built_program("tavrin-bridge"), .args = args};
  options.env = env;
  options.stdout_mode = platform::Stdio::pipe;
  auto child = platform::spawn_process(options);
  if (!child) throw std::runtime_error("tavrin-bridge: " + child.error().what());
  return Terminal(std::move(*child));
}

Result<nlohmann::json> Terminal::next_line() {
  TAVRIN_ASSIGN_OR_RETURN(std::string line, test::read_line(child_.stdout_pipe().get(), pending_));
  nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded()) return fail("not JSON: " + line);
  lines_.push_back(parsed);
  return parsed;
}

Result<nlohmann::json> Terminal::next_chunk(const std::string& type) {
  while (true) {
    TAVRIN_ASSIGN_OR_RETURN(nlohmann::json line, next_line());
    if (line.value("type", "") == type) return line;
    if (line.contains("ok")) return fail("the command answered before a \"" + type + "\" chunk: " + line.dump());
  }
}

Result<nlohmann::json> Terminal::answer() {
  while (true) {
    TAVRIN_ASSIGN_OR_RETURN(nlohmann::json line, next_line());
    if (line.contains("ok")) {
      status_ = child_.wait_for(std::chrono::seconds(120));
      return line;
    }
  }
}

std::vector<std::string> Terminal::chunk_types() const {
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    if (line.contains("type")) out.push_back(line["type"].get<std::string>());
  }
  return out;
}

SignedInDesktopTest::SignedInDesktopTest(std::string name, std::map<std::string, std::string> extra_env)
    : name_(std::move(name)), extra_env_(std::move(extra_env)) {}

void SignedInDesktopTest::SetUp() {
  auto root = make_private_root(name_);
  ASSERT_TRUE(root) << root.error().what();
  root_ = *root;
  ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, kAccount));
  env_ = desktop_environment(root_, std::nullopt);
  for (const auto& [name, value] : extra_env_) env_[name] = value;
  err_ = root_ / "desktop.err";
  auto child = start_desktop_program(root_, env_, err_);
  ASSERT_TRUE(child) << child.error().what();
  desktop_.emplace(std::move(*child));
}

void SignedInDesktopTest::TearDown() {
  quit_desktop_program(root_, desktop_, std::chrono::seconds(120));
  if (HasFailure()) std::cerr << "desktop standard error:\n" << read_file(err_).value_or("") << "\n";
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

}  // namespace tavrin::e2e
