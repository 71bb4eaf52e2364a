// The scripted fake app-server as the runtime-host tests use it: a runtime state whose app-server it is,
// and our client connected straight to a fake child.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/app_server/client.hpp"
#include "codex/app_server/launch.hpp"
#include "codex/app_server/process.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_app_server_script.hpp"
#include "platform/process.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex::test_support {

// A runtime state for each test in a private data folder, with no outside CA settings, that launches the
// fake under the program's own guard; the runtime stopped after the test. The fake's script comes from
// the launch's environment, which the test sets with script_fake.
class FakeRuntimeTest : public ::testing::Test {
 protected:
  test::TempDir temp;
  test::ScopedEnv data{"XDG_DATA_HOME", temp.path().string()};
  test::ScopedEnv no_ca{"CODEX_CA_CERTIFICATE", std::nullopt};
  test::ScopedEnv no_ssl{"SSL_CERT_FILE", std::nullopt};
  std::filesystem::path home = temp.path() / "Tavrin" / "profiles" / "u1" / "codex";
  std::filesystem::path fake_folder = temp.path() / "fake";
  std::shared_ptr<CodexRuntimeState> state;
  Runtime runtime;  // runs the app-server's client; stopped before the folders go back

  void SetUp() override {
    runtime.start(2);
    state = new_harness_state(CodexRuntimeLayout{home, temp.path() / "runtime"}, home, "router-key-value");
    state->services.executor = runtime.executor();
    state->launch.executable = test::fake_app_server_program();
    state->launch.managed = false;
    state->services.router_ca_pem = [] { return std::string("-----BEGIN CERTIFICATE-----\r\nAA==\r\n-----END CERTIFICATE-----\r\n"); };
    state->services.guard_program = test::built_program("Tavrin");
    state->timings.guard_exit_wait = std::chrono::seconds(30);  // only stops a broken test from hanging
  }
  // The next launch's fake follows `steps` and logs what it reads into the fake folder.
  void script_fake(const nlohmann::json& steps) {
    std::lock_guard lock(state->launch_mutex);
    state->launch.environment = test::fake_app_server_environment(fake_folder, steps);
  }
  void TearDown() override {
    (void)run_current_thread(stop_codex_runtime(state));
    runtime.stop();
  }
};

// Starts the fake in `folder` with `script` into `child`, and our client on its pipes as generation "gen-1",
// reading on `executor`.
inline Result<StartedAppServerClient> connect_fake_app_server(const Executor& executor,
                                                              std::optional<platform::ChildProcess>& child,
                                                              const std::filesystem::path& folder,
                                                              const nlohmann::json& script) {
  auto started_child = test::start_fake_app_server(folder, script);
  if (!started_child) return fail(started_child.error());
  child.emplace(std::move(*started_child));
  return start_app_server_client(executor, std::move(child->stdout_pipe()), std::move(child->stdin_pipe()), "gen-1");
}
// The same on the process's runtime.
inline Result<StartedAppServerClient> connect_fake_app_server(std::optional<platform::ChildProcess>& child,
                                                              const std::filesystem::path& folder,
                                                              const nlohmann::json& script) {
  return connect_fake_app_server(Runtime::global().executor(), child, folder, script);
}

}  // namespace tavrin::codex::test_support
