// A private data root with a signed-in account for the computer-use tests, and a dispatcher whose
// tools the test scripts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cua/computer_dispatcher.hpp"
#include "platform/account_context.hpp"
#include "platform/desktop_session.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::testing {

class SignedInProfile {
 public:
  explicit SignedInProfile(const std::string& account = "cua-test-user")
      : temp_("tavrin-cua"), data_("XDG_DATA_HOME", (temp_.path() / "data").string()) {
    (void)platform::set_account_context(account);
    profile_ = *platform::profile_dir_for_user(account);
  }
  const std::filesystem::path& profile() const { return profile_; }
  std::filesystem::path computer_use() const { return profile_ / "data" / "computer-use"; }
  std::filesystem::path data_root() const { return temp_.path() / "data" / "Tavrin"; }
  const std::filesystem::path& temp() const { return temp_.path(); }

 private:
  test::TempDir temp_;
  test::ScopedEnv data_;
  std::filesystem::path profile_;
};

// A desktop that an automation could use now, for tests whose tools are scripted: without it the readiness
// check looks for a display, which these tests have none of.
class UsableInputDesktop {
 public:
  UsableInputDesktop() {
    platform::set_input_desktop_probe_for_testing([] { return platform::InputDesktop{true, 0}; });
  }
  ~UsableInputDesktop() { platform::set_input_desktop_probe_for_testing(nullptr); }
  UsableInputDesktop(const UsableInputDesktop&) = delete;
  UsableInputDesktop& operator=(const UsableInputDesktop&) = delete;
};

// Answers each tool from the test's table; records every call it saw.
class FakeDispatcher : public ComputerToolDispatcher {
 public:
  using Tool = std::function<Task<ToolAnswer>(const ComputerToolCall&, const nlohmann::json&)>;

  void on(std::string name, Tool tool) {
    std::lock_guard lock(mutex_);
    tools_[std::move(name)] = std::move(tool);
  }

  Task<ToolAnswer> run(ComputerToolCall call, nlohmann::json arguments) override {
    Tool tool;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      auto it = tools_.find(call.tool_name);
      if (it != tools_.end()) tool = it->second;
    }
    if (!tool) co_return nlohmann::json{{"seen", call.tool_name}, {"arguments", arguments}};
    auto running = tool(call, arguments);
    co_return co_await std::move(running);
  }

  std::vector<ComputerToolCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Tool> tools_;
  std::vector<ComputerToolCall> calls_;
};

}  // namespace tavrin::cua::testing
