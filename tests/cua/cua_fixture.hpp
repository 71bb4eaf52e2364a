// A private data root with a signed-in account for the computer-use tests, and a dispatcher whose
// tools the test scripts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cua/broker.hpp"
#include "cua/computer_dispatcher.hpp"
#include "cua/tool_error.hpp"
#include "platform/account_context.hpp"
#include "platform/desktop_session.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::testing {

// The account the cua program's tests sign in with. The context is set once per process, so a test
// program run whole keeps the first account a test signed in with: every test of a program uses one.
inline constexpr const char* kCuaTestAccount = "cua-test-user";

class SignedInProfile {
 public:
  explicit SignedInProfile(const std::string& account = kCuaTestAccount)
      : temp_("tavrin-cua"), data_("XDG_DATA_HOME", (temp_.path() / "data").string()) {
    (void)platform::set_account_context(account);  // an earlier test of this process may have set it
    EXPECT_EQ(platform::current_account_id().value_or(""), account) << "another test signed this process in";
    profile_ = *platform::profile_dir_for_user(account);
  }
  const std::filesystem::path& profile() const { return profile_; }
  std::filesystem::path computer_use() const { return profile_ / "data" / "computer-use"; }
  std::filesystem::path data_root() const { return temp_.path() / "data" / "Tavrin"; }
  const std::filesystem::path& temp() const { return temp_.path(); }
  // Leaves the data folder's variable set when the profile goes (see ScopedEnv::keep).
  void keep_environment() { data_.keep(); }

 private:
  test::TempDir temp_;
  test::ScopedEnv data_;
  std::filesystem::path profile_;
};

// A desktop that an automation could use now, for tests whose tools are scripted: without it the readiness
// check looks for a display, which these tests have none of.
inline platform::InputDesktop usable_input_desktop() { return {true, 0}; }

// A broker whose desktop claims see that desktop; `threads` outlives it.
inline std::shared_ptr<ComputerUseBrokerState> broker_on_usable_desktop(std::shared_ptr<OwnedThreads> threads) {
  auto state = new_computer_use_broker_state(std::move(threads));
  state->input_desktop = usable_input_desktop;
  return state;
}

// A result as the agent reads it: the value, or the error's text as the broker writes it.
template <class T>
std::expected<T, std::string> agent_reads(Result<T> result) {
  if (!result) return std::unexpected(computer_use_error_text(result.error()));
  return std::move(*result);
}
using AgentAnswer = std::expected<nlohmann::json, std::string>;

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
