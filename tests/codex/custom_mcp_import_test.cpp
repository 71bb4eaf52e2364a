#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "codex/custom_mcp_import.hpp"
#include "codex/custom_mcp_rules.hpp"
#include "core/runtime.hpp"
#include "support/memory_secret_store.hpp"

namespace tavrin::codex {
namespace {

using KV = std::vector<KeyValue>;

TEST(ChannelConfigServers, ReadsTheDeclaredServersSortedByName) {
  const auto servers = parse_channel_config_servers(R"(
channels: {telegram: {}}
mcp_servers:
  zeta:
    url: https://z.example/mcp
    headers:
      Authorization: "Bearer ${Z_TOKEN}"
      X-Key: "${Z_KEY}"
      X-Mixed: "pre ${Z_KEY}"
      X-Num: 7
      X-Null: null
    enabled: "false"
  alpha:
    command: npx
    args: [-y, 8080, true, null, [nested], !custom tagged]
    env:
      HOME_DIR: ${HOME_DIR}
      OTHER: ${HOME_DIR}
      PORT: 8080
      FLAG: true
      GONE: null
    cwd: /srv
    enabled: false
    unknown: ignored
  tavrin: {command: x}
  tavrin-memory: {command: x}
  listed: [not, a, mapping]
  beta:
    url: 42
    headers: {authorization: "Bearer ${LOWER}", Authorization: "Bearer literal"}
)");
  ASSERT_EQ(servers.size(), 3u);
  const CustomMcpServer& alpha = servers[0];
  EXPECT_EQ(alpha.name, "alpha");
  EXPECT_EQ(alpha.transport, CustomMcpTransport::Stdio);
  EXPECT_EQ(alpha.command, "npx");
  EXPECT_EQ(alpha.args, (std::vector<std::string>{"-y", "8080", "true"}));
  EXPECT_EQ(alpha.env, (KV{{"OTHER", "${HOME_DIR}"}, {"PORT", "8080"}, {"FLAG", "true"}}));
  EXPECT_EQ(alpha.env_passthrough, std::vector<std::string>{"HOME_DIR"});
  EXPECT_EQ(alpha.cwd, "/srv");
  EXPECT_FALSE(alpha.enabled);

  const CustomMcpServer& beta = servers[1];  // a number is no url: a stdio server
  EXPECT_EQ(beta.transport, CustomMcpTransport::Stdio);
  EXPECT_FALSE(beta.url);
  EXPECT_FALSE(beta.bearer_token_env);
  EXPECT_EQ(beta.headers, (KV{{"authorization", "Bearer ${LOWER}"}, {"Authorization", "Bearer literal"}}));

  const CustomMcpServer& zeta = servers[2];
  EXPECT_EQ(zeta.transport, CustomMcpTransport::Http);
  EXPECT_EQ(zeta.url, "https://z.example/mcp");
  EXPECT_EQ(zeta.bearer_token_env, "Z_TOKEN");
  EXPECT_EQ(zeta.header_env_vars, (KV{{"X-Key", "Z_KEY"}}));
  EXPECT_EQ(zeta.headers, (KV{{"X-Mixed", "pre ${Z_KEY}"}, {"X-Num", "7"}}));
  EXPECT_TRUE(zeta.enabled);  // a string is no boolean
}

TEST(ChannelConfigServers, DocumentsWithoutAServerMappingDeclareNone) {
  for (const char* text : {"", "not: [valid", "- a\n- list\n", "channels: {}\n", "mcp_servers: [a, b]\n",
                           "mcp_servers: text\n", "mcp_servers:\n  ${}: {command: x}\n  1: {command: y}\n"}) {
    const auto servers = parse_channel_config_servers(text);
    if (std::string(text).find("${}") != std::string::npos) {
      // "${}" is a plain name; a number key is not a string
      ASSERT_EQ(servers.size(), 1u) << text;
      EXPECT_EQ(servers[0].name, "${}");
    } else {
      EXPECT_TRUE(servers.empty()) << text;
    }
  }
}

class ChannelImport : public ::testing::Test {
 protected:
  Result<int> run() {
    ChannelImportSources sources;
    sources.read_marker = [this]() -> Task<Result<std::optional<std::string>>> {
      if (marker_read_failure) co_return fail("could not read a setting: broken");
      co_return marker;
    };
    sources.write_marker = [this]() -> Task<Status> {
      if (marker_write_failure) co_return fail("could not save a setting: broken");
      marker = "1";
      co_return Status{};
    };
    sources.store = store;
    sources.locks = locks;
    return run_current_thread(import_channel_config_servers(std::move(sources)));
  }
  std::vector<CustomMcpServer> stored() {
    auto loaded = run_current_thread(load_custom_mcp_servers(*store));
    EXPECT_TRUE(loaded);
    return loaded.value_or(std::vector<CustomMcpServer>{});
  }
  void config(const std::string& text) { store->values[std::string(kChannelConfigSecret)] = text; }

  std::shared_ptr<test::MemorySecretStore> store = std::make_shared<test::MemorySecretStore>();
  std::shared_ptr<CodexHostLocks> locks = std::make_shared<CodexHostLocks>();
  std::optional<std::string> marker;
  bool marker_read_failure = false;
  bool marker_write_failure = false;
};

TEST_F(ChannelImport, AppendsNewServersOnceAndKeepsStoredOnes) {
  ASSERT_TRUE(run_current_thread(save_custom_mcp_servers(*store, {CustomMcpServer{.name = "mine", .command = "keep"}})));
  config("mcp_servers:\n  zeta: {url: 'https://z'}\n  mine: {command: replaced}\n  alpha: {command: a}\n");
  auto added = run();
  ASSERT_TRUE(added) << added.error().what();
  EXPECT_EQ(*added, 2);
  EXPECT_EQ(marker, "1");
  const auto servers = stored();
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].command, "keep");
  EXPECT_EQ(servers[1].name, "alpha");
  EXPECT_EQ(servers[2].name, "zeta");

  // Done once: new declarations are never read again.
  config("mcp_servers:\n  later: {command: l}\n");
  EXPECT_EQ(run().value_or(-1), 0);
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(ChannelImport, MarksDoneWithoutConfigAndAnyStoredMarkerCounts) {
  EXPECT_EQ(run().value_or(-1), 0);
  EXPECT_EQ(marker, "1");
  EXPECT_EQ(store->writes, 0);

  marker = "";
  config("mcp_servers:\n  a: {command: a}\n");
  EXPECT_EQ(run().value_or(-1), 0);
  EXPECT_TRUE(stored().empty());
}

TEST_F(ChannelImport, FailuresBeforeTheMarkerAreRetriedAndAfterItAreNot) {
  config("mcp_servers:\n  a: {command: a}\n");
  marker_read_failure = true;
  EXPECT_EQ(run().error().what(), "could not read a setting: broken");
  marker_read_failure = false;

  store->broken_reads = true;  // the channels' configuration cannot be read
  EXPECT_FALSE(run());
  EXPECT_FALSE(marker);
  store->broken_reads = false;

  marker_write_failure = true;
  EXPECT_EQ(run().error().what(), "could not save a setting: broken");
  EXPECT_TRUE(stored().empty());
  marker_write_failure = false;

  locks = nullptr;  // a host without the change lock cannot merge, and must not give the import up
  EXPECT_FALSE(run());
  EXPECT_FALSE(marker);
  locks = std::make_shared<CodexHostLocks>();

  store->broken_writes = true;  // the merged list cannot be saved: given up
  EXPECT_FALSE(run());
  EXPECT_EQ(marker, "1");
  store->broken_writes = false;
  EXPECT_EQ(run().value_or(-1), 0);
  EXPECT_TRUE(stored().empty());
}

}  // namespace
}  // namespace tavrin::codex
