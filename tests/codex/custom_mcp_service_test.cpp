#include <memory>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codex/custom_mcp_service.hpp"
#include "core/runtime.hpp"
#include "support/memory_secret_store.hpp"

namespace tavrin::codex {
namespace {

// Reads give way to other tasks after reading, so two changes can interleave.
class YieldingStore final : public test::MemorySecretStore {
 public:
  Task<Result<std::optional<std::string>>> read_secret(std::string key) const override {
    auto value = co_await MemorySecretStore::read_secret(std::move(key));
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return value;
  }
};

class CustomServerCommands : public ::testing::Test {
 protected:
  CustomServerServices services() {
    CustomServerServices s;
    s.locks = locks;
    s.open_store = [store = store]() -> Task<Result<std::shared_ptr<const database::app::SecretStore>>> {
      co_return store;
    };
    s.load_env_values = [this]() -> Task<PlaceholderValues> { co_return env_values; };
    s.reload = [this]() -> Task<Status> {
      ++reloads;
      if (reload_failure) co_return fail(*reload_failure);
      co_return Status{};
    };
    s.probe = [](CustomMcpServer server) -> Task<McpProbeResult> {
      co_return McpProbeResult{.ok = true, .protocol_version = "2025-06-18", .tools_complete = true,
                               .tools = {{server.name, std::nullopt}}};
    };
    return s;
  }
  static CustomMcpServer server(const std::string& name, const std::string& command = "run") {
    return CustomMcpServer{.name = name, .command = command};
  }
  std::string names() {
    auto listed = run_current_thread(list_custom_mcp_servers(services()));
    EXPECT_TRUE(listed) << listed.error().what();
    std::string out;
    for (const auto& item : listed.value_or(nlohmann::ordered_json::array())) out += item["name"].get<std::string>() + ";";
    return out;
  }
  Result<nlohmann::ordered_json> upsert(CustomMcpServer s, std::optional<std::string> previous = std::nullopt) {
    return run_current_thread(upsert_custom_mcp_server(services(), std::move(s), std::move(previous)));
  }

  std::shared_ptr<YieldingStore> store = std::make_shared<YieldingStore>();
  std::shared_ptr<CodexHostLocks> locks = std::make_shared<CodexHostLocks>();
  PlaceholderValues env_values;
  int reloads = 0;
  std::optional<std::string> reload_failure;
};

TEST_F(CustomServerCommands, UpsertAppendsReplacesAndRenames) {
  EXPECT_EQ(names(), "");
  ASSERT_TRUE(upsert(server("alpha")));
  ASSERT_TRUE(upsert(server("beta")));
  ASSERT_TRUE(upsert(server("alpha", "other")));  // replaced in place
  EXPECT_EQ(names(), "alpha;beta;");

  auto clash = upsert(server("beta"), "alpha");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().what(), "A server named 'beta' already exists");
  ASSERT_TRUE(upsert(server("gamma"), "alpha"));  // renamed in place
  EXPECT_EQ(names(), "gamma;beta;");
  ASSERT_TRUE(upsert(server("delta"), "missing"));  // an unknown previous name adds
  EXPECT_FALSE(upsert(server("beta"), ""));          // an empty previous name is a name
  EXPECT_EQ(names(), "gamma;beta;delta;");

  auto refused = upsert(server("tavrin"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "'tavrin' is reserved for the built-in Tavrin tools");
  EXPECT_EQ(reloads, 5);
}

TEST_F(CustomServerCommands, WithoutTheProgramsLocksNothingIsChanged) {
  locks = nullptr;
  auto refused = upsert(server("alpha"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), kHostLocksMissingText);
  auto removed = run_current_thread(delete_custom_mcp_server(services(), "alpha"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().what(), kHostLocksMissingText);
  EXPECT_EQ(names(), "");
  EXPECT_EQ(reloads, 0);
}

TEST_F(CustomServerCommands, ListingCarriesBlockReasons) {
  // Saved urls that a placeholder stands for whole, as the one-time import may bring them: a save
  // refuses them (the url is checked as entered), the listing resolves them.
  auto refused = upsert(CustomMcpServer{.name = "web", .transport = CustomMcpTransport::Http, .url = "${env:BASE}"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "Enter a valid URL");
  store->values["mcp.custom_servers"] =
      R"([{"name":"web","transport":"http","url":"${env:BASE}"},)"
      R"({"name":"off","transport":"http","url":"${env:BASE}","enabled":false}])";
  env_values = {{"BASE", "http://example.com/mcp"}};
  auto listed = run_current_thread(list_custom_mcp_servers(services()));
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0]["blocked_reason"], "insecure_url");
  EXPECT_TRUE((*listed)[1]["blocked_reason"].is_null());
  env_values = {{"BASE", "http://127.0.0.1:9/mcp"}};
  EXPECT_TRUE((*run_current_thread(list_custom_mcp_servers(services())))[0]["blocked_reason"].is_null());
  env_values.clear();
  EXPECT_EQ((*run_current_thread(list_custom_mcp_servers(services())))[0]["blocked_reason"], "missing_configuration");

  store->values["mcp.custom_servers"] = "{";
  auto broken = run_current_thread(list_custom_mcp_servers(services()));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().what(), "Could not decode saved custom MCP configuration");
}

TEST_F(CustomServerCommands, ReloadFailureWarnsOnSaveAndFailsDelete) {
  reload_failure = "Codex did not confirm the MCP configuration reload.";
  auto warnings = upsert(server("alpha"));
  ASSERT_TRUE(warnings);
  EXPECT_EQ(warnings->dump(),
            R"(["The server was saved, but existing conversations could not reload their tools: Codex did not confirm the MCP configuration reload."])");
  Status deleted = run_current_thread(delete_custom_mcp_server(services(), "alpha"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().what(),
            "The server was deleted, but existing conversations could not reload their tools: Codex did not confirm "
            "the MCP configuration reload.");
  reload_failure.reset();
  EXPECT_EQ(names(), "");
  EXPECT_EQ(store->values.at("mcp.custom_servers"), "[]");

  // An unknown name stores nothing and still reloads.
  const int writes = store->writes;
  const int before = reloads;
  EXPECT_TRUE(run_current_thread(delete_custom_mcp_server(services(), "nobody")));
  EXPECT_EQ(store->writes, writes);
  EXPECT_EQ(reloads, before + 1);

  store->broken_writes = true;
  EXPECT_FALSE(upsert(server("beta")));
  EXPECT_EQ(reloads, before + 1);  // a failed save does not reload
}

TEST_F(CustomServerCommands, DeleteRemovesEveryServerOfTheName) {
  store->values["mcp.custom_servers"] =
      R"([{"name":"a","transport":"stdio"},{"name":"b","transport":"stdio"},{"name":"a","transport":"stdio"}])";
  ASSERT_TRUE(run_current_thread(delete_custom_mcp_server(services(), "a")));
  EXPECT_EQ(names(), "b;");
}

TEST_F(CustomServerCommands, ConcurrentChangesDoNotLoseEachOther) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto both = [this]() -> Task<void> {
    co_await (upsert_custom_mcp_server(services(), server("one"), std::nullopt) &&
              upsert_custom_mcp_server(services(), server("two"), std::nullopt) &&
              upsert_custom_mcp_server(services(), server("three"), std::nullopt));
  };
  run_current_thread(both());
  EXPECT_EQ(names().size(), std::string("one;two;three;").size());
}

TEST_F(CustomServerCommands, TestForwardsTheProbeReport) {
  auto report = run_current_thread(test_custom_mcp_server(services(), server("x")));
  EXPECT_EQ(report.dump(),
            R"({"ok":true,"protocol_version":"2025-06-18","tools_complete":true,"tools":[{"name":"x","description":null}],)"
            R"("warnings":[],"error":null})");
  EXPECT_EQ(store->writes, 0);
}

}  // namespace
}  // namespace tavrin::codex
