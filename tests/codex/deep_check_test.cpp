// The deep check against the scripted fake app-server under the real guard program: the rows of each probe,
// the skipped probes after a failed start, the time limit, and the local model file digests.
#include "codex/deep_check.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "codex/app_server/launch.hpp"
#include "codex/app_server/process.hpp"
#include "codex/fake_runtime.hpp"
#include "fakes/fake_app_server_script.hpp"
#include "fakes/fake_download_host.hpp"
#include "models/asr/config.hpp"
#include "models/chat_models.hpp"
#include "models/install/download.hpp"
#include "models/install/sources.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class DeepCheckTest : public test_support::FakeRuntimeTest {
 protected:
  void SetUp() override {
    FakeRuntimeTest::SetUp();
    state->timings.launch_backoff = {std::chrono::milliseconds(0)};
  }

  // The handshake, then the two configuration requests answered as given.
  void script(const json& config_reply, const json& servers_reply) {
    json steps = json::array({
        {{"expect", "initialize"}, {"result", {{"codexHome", home.string()}}}},
        {{"expect_notification", "initialized"}},
        {{"expect", "config/read"}, {"params", json::object()}, {"result", config_reply}},
        {{"expect", "mcpServerStatus/list"}, {"params", {{"detail", "toolsAndAuthOnly"}}}, {"result", servers_reply}},
    });
    script_fake(steps);
  }
  static DeepCheckServices routing(Status outcome) {
    return {.ensure_routing_server = [outcome]() -> Task<Status> { co_return outcome; }};
  }
  DeepCheckReport check(DeepCheckServices services, std::chrono::milliseconds limit = std::chrono::minutes(5)) {
    return run_current_thread(codex_deep_check(state, std::move(services), limit));
  }
};

TEST_F(DeepCheckTest, RecordsEveryProbeInOrder) {
  struct Case {
    std::string name;
    json config;
    json servers;
    std::vector<DeepCheckItem> rows;  // after the home, start and router rows
  };
  const std::vector<Case> cases = {
      {"routed, memory off, tools",
       {{"config", {{"model_provider", "tavrin"}, {"memories", {{"use_memories", false}}}}}},
       {{"data", json::array({{{"name", "other"}}, {{"name", "tavrin"}, {"tools", {{"a", 1}, {"b", 2}}}}})}},
       {{"Requests route through Tavrin", true, "model_provider = tavrin"},
        {"Built-in memory disabled", true, "Tavrin memory is the one in play"},
        {"Tavrin tools available", true, "2 tool(s)"}}},
      {"top-level config, provider not text, no tools",
       {{"model_provider", 7}, {"memories", {{"use_memories", true}}}},
       {{"servers", json::array({{{"name", "tavrin"}, {"tools", json::array()}}})}},
       {{"Requests route through Tavrin", false, "model_provider = <unset>; requests would bypass the Tavrin router"},
        {"Built-in memory disabled", false, "built-in memory is on; it blocks the memory MCP tools"},
        {"Tavrin tools available", false, "0 tool(s)"}}},
      {"server not listed",
       {{"model_provider", "openai"}},
       {{"data", json::array({{{"name", "tavrin"}}})}},
       {{"Requests route through Tavrin", false, "model_provider = openai; requests would bypass the Tavrin router"},
        {"Built-in memory disabled", false, "built-in memory is on; it blocks the memory MCP tools"},
        {"Tavrin tools available", false, "the tavrin MCP server did not connect"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.config, c.servers);
    DeepCheckReport report = check(routing(Status()));
    ASSERT_EQ(report.checks.size(), 3 + c.rows.size());
    // No account is signed in here: the home row says so and the run goes on.
    EXPECT_EQ(report.checks[0].name, "Codex home");
    EXPECT_FALSE(report.checks[0].ok);
    EXPECT_EQ(report.checks[1], (DeepCheckItem{"App-server starts", true, "handshake completed"}));
    EXPECT_EQ(report.checks[2], (DeepCheckItem{"Local router owned by this app", true, "listening"}));
    for (std::size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(report.checks[3 + i], c.rows[i]) << i;
    EXPECT_FALSE(report.ok);
    ASSERT_TRUE(run_current_thread(stop_codex_runtime(state)));
  }

  EXPECT_EQ(own_mcp_server_tool_count(json{{"data", json::array({{{"name", "tavrin"}, {"tools", "x"}}})}}), 0u);
  EXPECT_EQ(own_mcp_server_tool_count(json{{"data", json::object()}}), std::nullopt);
}

TEST_F(DeepCheckTest, AFailedStartSkipsTheRuntimeProbesAndTheLimitEndsAStuckRun) {
  state->launch.executable = temp.path() / "missing";
  DeepCheckReport failed = check(routing(fail("app restart or update is in progress; sidecar spawn blocked")));
  ASSERT_EQ(failed.checks.size(), 3u);
  EXPECT_EQ(failed.checks[1], (DeepCheckItem{"App-server starts", false,
                                              "the Codex app-server is not installed at " + (temp.path() / "missing").string()}));
  EXPECT_EQ(failed.checks[2], (DeepCheckItem{"Local router owned by this app", false,
                                              "app restart or update is in progress; sidecar spawn blocked"}));

  // A router start that never ends: the rows so far, then the limit's own row.
  auto never = std::make_shared<AsyncEvent>();
  DeepCheckServices stuck{.ensure_routing_server = [never]() -> Task<Status> {
    Status woken = co_await never->wait();
    co_return woken;
  }};
  DeepCheckReport limited = check(stuck, std::chrono::milliseconds(1));
  ASSERT_EQ(limited.checks.size(), 3u);
  EXPECT_EQ(limited.checks[0].name, "Codex home");
  EXPECT_EQ(limited.checks[1].name, "App-server starts");
  EXPECT_EQ(limited.checks[2], (DeepCheckItem{"Install verification", false,
                                               "verification did not finish within 30s; completed checks are shown above"}));
  EXPECT_FALSE(limited.ok);

  DeepCheckReport all_ok;
  all_ok.checks = {{"a", true, "x"}};
  EXPECT_EQ(deep_check_report_json(all_ok).dump(), R"({"ok":true,"checks":[{"name":"a","ok":true,"detail":"x"}]})");
}

TEST_F(DeepCheckTest, TheLimitEndsTheCheckWhileAModelFileIsHashed) {
  // A small file hashed first, then a sparse file far too large to hash within the limit (or within the
  // test run): the first one's row stands, the unfinished one adds none.
  const fs::path small = *models::embed_model_path();
  fs::create_directories(small.parent_path());
  std::ofstream(small, std::ios::binary) << "embedding";
  const fs::path huge = *models::asr::asr_model_path();
  fs::create_directories(huge.parent_path());
  std::ofstream(huge, std::ios::binary).close();
  fs::resize_file(huge, std::uintmax_t{4} << 40);
  state->launch.executable = temp.path() / "missing";

  DeepCheckReport limited = check(routing(Status()), std::chrono::milliseconds(300));
  ASSERT_GE(limited.checks.size(), 2u);
  EXPECT_EQ(limited.checks.back(), (DeepCheckItem{"Install verification", false,
                                                   "verification did not finish within 30s; completed checks are shown above"}));
  EXPECT_EQ(limited.checks[limited.checks.size() - 2].name, "Embedding model");
  for (const auto& item : limited.checks) EXPECT_NE(item.name, "ASR model");
  EXPECT_FALSE(limited.ok);

  // Stopped beforehand, the hashing reads nothing and records nothing.
  CancelToken stopped;
  stopped.cancel();
  std::vector<DeepCheckItem> rows;
  verify_local_model_files(rows, models::install::install_sources(), stopped);
  EXPECT_TRUE(rows.empty());
  const Result<std::string> digest = models::install::sha256_file_hex(
      huge, 0, {}, models::install::InstallTimings{}.progress_interval, real_clock(), stopped);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().code(), "cancelled");
}

TEST_F(DeepCheckTest, ModelFilesOnDiskAreHashedAgainstTheirPins) {
  std::vector<DeepCheckItem> none;
  verify_local_model_files(none, models::install::install_sources());
  EXPECT_TRUE(none.empty()) << "files never installed are no failure";

  const auto write_bytes = [](const std::optional<fs::path>& path, std::size_t size) {
    fs::create_directories(path->parent_path());
    std::ofstream(*path, std::ios::binary) << std::string(size, 'm');
  };
  write_bytes(models::embed_model_path(), 500000);
  write_bytes(models::asr::asr_model_path(), 1 << 20);
  write_bytes(models::asr::asr_mmproj_path(), 10);
  models::install::InstallSources sources = models::install::install_sources();
  std::string upper = test::sha256_of(std::string(500000, 'm'));
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  sources.embed_model.sha256 = upper;
  sources.asr_model.sha256 = test::sha256_of(std::string(1 << 20, 'm'));
  sources.asr_mmproj.sha256 = test::sha256_of("other");

  std::vector<DeepCheckItem> rows;
  verify_local_model_files(rows, sources);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (DeepCheckItem{"Embedding model", true, "SHA-256 verified (488 KB)"}));
  EXPECT_EQ(rows[1], (DeepCheckItem{"ASR model", true, "SHA-256 verified (1 MB)"}));
  EXPECT_EQ(rows[2], (DeepCheckItem{"ASR audio encoder", false,
                                     "SHA-256 mismatch at " + models::asr::asr_mmproj_path()->string() +
                                         " \xE2\x80\x94 run the matching install to repair"}));

  // A folder where a model file belongs is no installed model: a mismatch, not a missing file.
  fs::remove(*models::embed_model_path());
  fs::create_directory(*models::embed_model_path());
  std::vector<DeepCheckItem> with_folder;
  verify_local_model_files(with_folder, sources);
  ASSERT_EQ(with_folder.size(), 3u);
  EXPECT_EQ(with_folder[0], (DeepCheckItem{"Embedding model", false,
                                            "SHA-256 mismatch at " + models::embed_model_path()->string() +
                                                " \xE2\x80\x94 run the matching install to repair"}));

  // A file that cannot be read counts as a mismatch.
  const Result<std::string> unreadable = fail("open /m/e.gguf: Permission denied");
  EXPECT_EQ(model_file_item("Embedding model", "/m/e.gguf", 10, sources.embed_model.sha256, unreadable),
            (DeepCheckItem{"Embedding model", false,
                           "SHA-256 mismatch at /m/e.gguf \xE2\x80\x94 run the matching install to repair"}));
}

}  // namespace
}  // namespace tavrin::codex
