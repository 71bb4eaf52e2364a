// A headless application that answers desktop commands through the real dispatcher, in a data folder of
// its own, for tests of the commands as the interface reaches them.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/dispatch.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "models/providers/registry.hpp"
#include "platform/account_context.hpp"
#include "platform/framework/harness.hpp"
#include "support/account_database.hpp"

namespace tavrin::app::commands::testing_support {

// Success or failure, and the value the command answered.
using CommandAnswer = std::pair<bool, nlohmann::ordered_json>;

class CommandApp : public ::testing::Test {
 protected:
  // Signs in as `account` (the account is set once per process: the first one stays) and starts the app;
  // `configure` may register state before it is built.
  void start_app(const std::string& account,
                 const std::function<void(platform::framework::AppBuilder&)>& configure = {}) {
    (void)platform::set_account_context(account);
    runtime_.start(2);
    platform::framework::AppBuilder builder(platform::framework::testing::main_window_config());
    builder.bridge(false);  // a test that needs the bridge turns it on in `configure`
    if (configure) configure(builder);
    builder.executor(runtime_.executor()).invoke_handler(dispatch_desktop_command);
    auto app = std::move(builder).build();
    ASSERT_TRUE(app) << app.error().what();
    app_.emplace(std::move(*app));
  }
  void TearDown() override { app_.reset(); }

  // The account's app database in the app's data folder, opened as the desktop start-up opens it: kept
  // with the application, with the program's provider store on it. The handle, or the open's failure.
  Result<database::app::AppDatabase> keep_app_database() {
    Result<database::app::AppDatabase> opened = test::open_account_database();
    auto kept = std::make_shared<database::app::OpenedAppDatabase>(opened);
    app_->handle().manage(std::make_shared<models::providers::ProviderStore>(models::providers::provider_store_opener(
        database::app::app_database_source(std::shared_ptr<const database::app::OpenedAppDatabase>(kept)))));
    app_->handle().manage(std::move(kept));
    return opened;
  }

  CommandAnswer call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    app_->handle().invoke(command, args, [promise](bool ok, const nlohmann::ordered_json& value) {
      promise->set_value({ok, value});
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << command;
    return future.get();
  }

  platform::framework::testing::TempDir home_;
  platform::framework::testing::ScopedEnv data_home_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  // Where a bridge's file goes, for a test that turns the bridge on: never beside a running program's.
  platform::framework::testing::ScopedEnv runtime_home_{"XDG_RUNTIME_DIR", (home_.path() / "run").string()};
  Runtime runtime_;
  std::optional<platform::framework::testing::RunningApp> app_;
};

}  // namespace tavrin::app::commands::testing_support
