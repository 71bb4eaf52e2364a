// Shared by the desktop shell's tests: every data, configuration and runtime folder in a fresh
// temporary folder, one signed-in test account for the process, and a running headless application
// with the main window the program creates.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "core/runtime.hpp"
#include "platform/account_context.hpp"
#include "platform/framework/harness.hpp"

namespace tavrin::app::shell_testing {

using platform::framework::testing::RunningApp;
using platform::framework::testing::ScopedEnv;
using platform::framework::testing::TempDir;
using platform::framework::testing::eventually;

inline constexpr const char* kTestAccount = "tester";

// The account context is set once per process; every test that needs an account shares this one and
// gets its own data root through XDG_DATA_HOME.
inline void sign_in_test_account() {
  static std::once_flag once;
  std::call_once(once, [] { (void)platform::set_account_context(kTestAccount); });
}

// Points the XDG folders (and HOME) into a temporary folder for the life of the object, with no session bus
// (the runtime folder has none either), and runs, once asked for, a runtime for the application built on
// them: it stops before the folders go back (an application the test builds after this object is gone
// before it).
class Folders {
 public:
  Folders()
      : home_("HOME", (temp_.path() / "home").string()),
        data_("XDG_DATA_HOME", (temp_.path() / "data").string()),
        config_("XDG_CONFIG_HOME", (temp_.path() / "config").string()),
        runtime_dir_("XDG_RUNTIME_DIR", (temp_.path() / "run").string()),
        no_bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt) {
    std::filesystem::create_directories(temp_.path() / "home");
    std::filesystem::create_directories(temp_.path() / "run");
    std::filesystem::permissions(temp_.path() / "run", std::filesystem::perms::owner_all);
  }
  const std::filesystem::path& root() const { return temp_.path(); }
  std::filesystem::path data_root() const { return temp_.path() / "data" / "Tavrin"; }
  std::filesystem::path config_dir() const { return temp_.path() / "config" / "com.tavrin.desktop"; }
  // The process's account, which the first test to sign in decides (another suite may sign in as another).
  std::filesystem::path profile() const {
    auto account = platform::current_account_id();
    return data_root() / "profiles" / (account ? *account : std::string(kTestAccount));
  }
  // The executor for the application's runtime work, started on the first call.
  Executor executor() {
    if (!runtime_.running()) runtime_.start(2);
    return runtime_.executor();
  }

 private:
  TempDir temp_;
  ScopedEnv home_, data_, config_, runtime_dir_, no_bus_;
  Runtime runtime_;
};

}  // namespace tavrin::app::shell_testing

namespace tavrin::app::commands {

// The dispatcher's text for an argument that does not decode.
inline std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

}  // namespace tavrin::app::commands
