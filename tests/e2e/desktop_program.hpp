// What the end-to-end tests of the desktop program share: the environment a private start runs in, one
// tavrin-bridge command run to its answer, and a fixture with a signed-in program of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/process.hpp"

namespace tavrin::e2e {

// This process's environment with the private folders under `root` (home, data, config, cache, run), a
// free routing port, the agent runtime when one is given, and proxies at a closed loopback port so that
// nothing reaches beyond this machine.
std::map<std::string, std::string> desktop_environment(const std::filesystem::path& root,
                                                       const std::optional<std::filesystem::path>& runtime);

// Runs `tavrin-bridge <args>` against the program whose runtime folder is `root`/run and answers its last
// line; {"ok": false, "out", "err"} when that is no JSON.
nlohmann::json bridge_answer(const std::filesystem::path& root, const std::vector<std::string>& args);

// The upsert_provider arguments of the OpenAI-compatible provider "acme" at `base_url` serving `models`.
nlohmann::json acme_provider(const std::string& base_url, const std::vector<std::string>& models = {"up-model"});

// Starts the desktop program in `env` with its standard error in the file `err`, and answers once its
// bridge answers; fails (with the program's output) when it ended at start.
Result<platform::ChildProcess> start_desktop_program(const std::filesystem::path& root,
                                                     const std::map<std::string, std::string>& env,
                                                     const std::filesystem::path& err);

// Completes the personal sign-in `state` of `provider` (google) over tavrin-bridge, then waits until the
// program, restarted into the account, answers get_auth_session as authenticated, and answers that
// session; on the way it expects the completion's answer, which the restart may cut off the bridge
// connection, and a program still running. Null when the session never came.
nlohmann::json complete_sign_in_into_session(const std::filesystem::path& root, const platform::ChildProcess& desktop,
                                             const std::string& state, const std::string& provider = "google");

// `tavrin-bridge --events` against the program whose runtime folder is `root`/run, each event a line
// appended to `root`/events.log; it ends with the program. Returned once it hears the program: its log
// then holds a few "window-zoom-changed" events, and the window's zoom is back at 100%.
Result<platform::ChildProcess> listen_to_program_events(const std::filesystem::path& root);
// The payloads of the events of that name in `root`/events.log, in order.
std::vector<nlohmann::json> program_events_named(const std::filesystem::path& root, const std::string& name);

// A fresh folder /tmp/tavrin-<name>-XXXXXX holding the private folders a start runs in (home, data, config,
// cache and an owner-only run folder).
Result<std::filesystem::path> make_private_root(const std::string& name);

// Quits the program whose runtime folder is `root`/run from its tray, killing it when it has not ended
// within `limit`; nothing when no program runs.
void quit_desktop_program(const std::filesystem::path& root, std::optional<platform::ChildProcess>& desktop,
                          std::chrono::seconds limit);

// A running `tavrin-bridge <command> <args>` whose printed lines are read one at a time.
class Terminal {
 public:
  explicit Terminal(platform::ChildProcess child) : child_(std::move(child)) {}
  // Starts `tavrin-bridge <args>` in `env`.
  static Terminal start(const std::map<std::string, std::string>& env, const std::vector<std::string>& args);
  // The next printed line, parsed; an error once the program ended without one.
  Result<nlohmann::json> next_line();
  // The next chunk of that type (the lines before it are kept).
  Result<nlohmann::json> next_chunk(const std::string& type);
  // Reads to the answer line; the exit status comes with it.
  Result<nlohmann::json> answer();
  const std::vector<nlohmann::json>& lines() const { return lines_; }
  std::vector<std::string> chunk_types() const;
  std::optional<std::uint32_t> status() const { return status_; }

 private:
  platform::ChildProcess child_;
  std::string pending_;
  std::vector<nlohmann::json> lines_;
  std::optional<std::uint32_t> status_;
};

// A signed-in desktop program for each test: private folders under a fresh root, the account "u1" signed
// in and the program started before the test; after it, the program quit from the tray (killed when it
// does not end), its standard error shown when the test failed, and the folders removed.
class SignedInDesktopTest : public ::testing::Test {
 protected:
  static constexpr const char* kAccount = "u1";

  // `name` marks the root folder; `extra_env` is set over the private environment.
  explicit SignedInDesktopTest(std::string name, std::map<std::string, std::string> extra_env = {});
  void SetUp() override;
  void TearDown() override;

  nlohmann::json bridge(const std::vector<std::string>& args) { return bridge_answer(root_, args); }
  std::filesystem::path profile() const { return root_ / "data" / "Tavrin" / "profiles" / kAccount; }

  std::filesystem::path root_;
  std::filesystem::path err_;
  std::map<std::string, std::string> env_;  // the program's environment
  std::optional<platform::ChildProcess> desktop_;

 private:
  std::string name_;
  std::map<std::string, std::string> extra_env_;
};

}  // namespace tavrin::e2e
