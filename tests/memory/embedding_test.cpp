// The embedding configuration file and the embedding client, against the fake llama.cpp server and an
// OpenAI-compatible provider on loopback.
#include <algorithm>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "fakes/fake_http_server.hpp"
#include "local_tls/local_tls.hpp"
#include "memory/infra/embedder.hpp"
#include "memory/infra/embedding_config.hpp"
#include "memory/infra/reindex.hpp"
#include "memory_test_support.hpp"
#include "models/chat_models.hpp"
#include "models/local_endpoint.hpp"
#include "models/providers/provider_urls.hpp"
#include "models/local_endpoint_support.hpp"
#include "platform/account_context.hpp"
#include "platform/framework/app.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/memory_secret_store.hpp"
#include "support/run_program.hpp"

namespace tavrin::memory {
namespace embedding_test {

namespace fs = std::filesystem;
using database::vault::Db;
using models::providers::Provider;
using models::providers::ProviderKind;
using nlohmann::ordered_json;

class EmbeddingConfigFile : public testing::MemoryWorld {
 protected:
  fs::path file() const { return *embedding_config_path(); }
};

TEST_F(EmbeddingConfigFile, SavesExactlyTheRecordAndReadsItBack) {
  EXPECT_EQ(file(), memory_root().parent_path() / "embedding.json");
  EXPECT_EQ(load_embedding_config().config, default_embedding_config());
  EXPECT_FALSE(load_embedding_config().invalid) << "no file yet is no failure";

  const EmbeddingConfig spaced{"openai", "  text-embedding-3-small ", 1536};
  ASSERT_TRUE(save_embedding_config(spaced));
  EXPECT_EQ(*read_file(file()), "{\n  \"provider_id\": \"openai\",\n  \"model_id\": \"  text-embedding-3-small \",\n"
                                "  \"dim\": 1536\n}");
  LoadedEmbeddingConfig loaded = load_embedding_config();
  EXPECT_EQ(loaded.config, spaced);
  EXPECT_FALSE(loaded.invalid);
}

TEST_F(EmbeddingConfigFile, RefusesBlankIdsAndAZeroDimensionInThatOrder) {
  ASSERT_TRUE(save_embedding_config({"local", "kept", 5}));
  struct Case {
    EmbeddingConfig config;
    const char* error;
  };
  const Case cases[] = {
      {{"   ", "m", 1}, "embedding provider_id is required"},
      {{"\t\u3000", "m", 1}, "embedding provider_id is required"},
      {{"p", " \n", 0}, "embedding model_id is required"},
      {{"p", "m", 0}, "embedding dim must be > 0"},
  };
  for (const Case& c : cases) {
    Status saved = save_embedding_config(c.config);
    ASSERT_FALSE(saved) << c.error;
    EXPECT_EQ(saved.error().what(), c.error);
  }
  EXPECT_EQ(load_embedding_config().config, (EmbeddingConfig{"local", "kept", 5})) << "the file was left alone";
}

TEST_F(EmbeddingConfigFile, ReadsWhatTheFileHoldsOrFallsBackToTheDefault) {
  const EmbeddingConfig fallback = default_embedding_config();
  struct Case {
    std::string text;
    EmbeddingConfig config;
    bool invalid;
  };
  const Case cases[] = {
      {R"({"provider_id":"p","model_id":"m","dim":3,"extra":true})", {"p", "m", 3}, false},
      {R"(["p", "m", 3])", {"p", "m", 3}, false},
      {R"({"provider_id":"","model_id":"","dim":0})", {"", "", 0}, false},
      {R"({"provider_id":"p","model_id":"m"})", fallback, true},
      {R"({"provider_id":"p","model_id":"m","dim":-1})", fallback, true},
      {R"({"provider_id":"p","model_id":"m","dim":1.5})", fallback, true},
      {R"({"provider_id":"p","model_id":"m","dim":"3"})", fallback, true},
      {R"({"provider_id":"p","provider_id":"q","model_id":"m","dim":3})", fallback, true},
      {R"(["p", "m"])", fallback, true},
      {"not json", fallback, true},
      {"{\"provider_id\":\"p\xff\",\"model_id\":\"m\",\"dim\":3}", fallback, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(file(), c.text);
    LoadedEmbeddingConfig loaded = load_embedding_config();
    EXPECT_EQ(loaded.config, c.config);
    EXPECT_EQ(loaded.invalid, c.invalid);
  }
  // The next save writes the three keys alone.
  write(file(), R"({"provider_id":"p","model_id":"m","dim":3,"extra":true})");
  ASSERT_TRUE(save_embedding_config(load_embedding_config().config));
  EXPECT_EQ(read_file(file())->find("extra"), std::string::npos);
}

// A profile folder that cannot be made is named with the system's own words, as a failed write is.
TEST_F(EmbeddingConfigFile, AFolderThatCannotBeMadeIsNamedWithTheSystemsWords) {
  const fs::path profiles = file().parent_path().parent_path();
  write(profiles, "not a folder");
  Status saved = save_embedding_config({"p", "m", 1});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().what(), "create " + file().parent_path().string() + ": Not a directory");
}

// Without an account there is no file: the default is read and nothing can be saved. The account is set
// once per process, so the scenario runs in a process of its own.
TEST(EmbeddingConfigWithoutAccount, ReadsTheDefaultAndRefusesToSave) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto scenario = [] {
    if (platform::current_account_id() || embedding_config_path()) return false;
    LoadedEmbeddingConfig loaded = load_embedding_config();
    Status saved = save_embedding_config({"p", "m", 1});
    if (loaded.config != default_embedding_config() || loaded.invalid || saved) return false;
    std::fputs((saved.error().what() + "\n").c_str(), stderr);
    return true;
  };
  EXPECT_EXIT(std::exit(scenario() ? 0 : 1), ::testing::ExitedWithCode(0),
              "local_ai_home unavailable; can't persist embedding config");
}

TEST(EmbeddingConfigJson, NamesWhatIsWrongWithARecord) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"provider_id":"p","model_id":"m"})", "missing field `dim`"},
      {R"({"provider_id":"p","model_id":"m","dim":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"provider_id":5,"model_id":"m","dim":1})", "invalid type: integer `5`, expected a string"},
      {R"("local")", "invalid type: string \"local\", expected struct EmbeddingConfig"},
      {R"(["p", "m"])", "invalid length 2, expected struct EmbeddingConfig with 3 elements"},
      {R"(["p", "m", "1"])", "invalid type: string \"1\", expected u64"},
  };
  // A record built in the process, where a count is a signed integer.
  EXPECT_EQ(embedding_config_from_json(ordered_json::array({"p", "m", 3})), (EmbeddingConfig{"p", "m", 3}));
  for (const Case& c : cases) {
    auto config = embedding_config_from_json(ordered_json::parse(c.json));
    ASSERT_FALSE(config) << c.json;
    EXPECT_EQ(config.error().what(), c.error);
  }
}

TEST_F(EmbeddingConfigFile, DeletingItsProviderResetsItWhileMemoryIsDown) {
  Runtime runtime;
  runtime.start(1);
  platform::framework::AppBuilder builder(platform::framework::AppConfig{});
  builder.bridge(false).executor(runtime.executor());
  auto app = std::move(builder).build();
  ASSERT_TRUE(app) << app.error().what();
  ASSERT_TRUE(save_embedding_config({"mine", "m", 3}));
  ASSERT_TRUE(run_current_thread(reset_embedding_config_to_default(app->handle())));
  EXPECT_EQ(load_embedding_config().config, default_embedding_config());
}

// ---- The embedding client ----

// An index handle for the embedders to carry; the client itself never uses it.
Db scratch_db() {
  auto handle = database::DatabaseHandle::open(":memory:");
  EXPECT_TRUE(handle) << handle.error().what();
  return Db(std::move(*handle));
}

Provider provider(std::string id, ProviderKind kind, std::optional<std::string> base_url,
                  std::optional<std::string> key = std::nullopt) {
  Provider record;
  record.id = std::move(id);
  record.kind = kind;
  record.base_url = std::move(base_url);
  record.api_key = std::move(key);
  return record;
}

TEST(EmbedderResolution, TakesTheFirstUsableProviderOrTheOnDeviceDefault) {
  models::test_support::forget_local_endpoints();
  models::record_local_server_port(models::LocalServerRole::embed, models::LocalServerPort{41999, false});
  const std::vector<Provider> records = {
      provider("codex", ProviderKind::open_ai_codex, "https://codex.example"),
      provider("bare", ProviderKind::open_ai_compatible, std::nullopt),
      provider("Local", ProviderKind::local, "https://local.example"),
      provider("openai", ProviderKind::open_ai_compatible, "https://api.example/v1/", "sk-1"),
      provider("openai", ProviderKind::open_ai_compatible, "https://second.example/v1"),
  };
  struct Case {
    EmbeddingConfig config;
    std::string model;
    std::uint64_t dim;
    std::optional<RemoteEmbedder> remote;
  };
  const Case cases[] = {
      {{"local", "nomic", 1024}, "nomic", 1024, std::nullopt},
      {{"Local", "nomic", 1024}, "embeddinggemma", 768, std::nullopt},
      {{"codex", "m", 5}, "embeddinggemma", 768, std::nullopt},
      {{"bare", "m", 5}, "embeddinggemma", 768, std::nullopt},
      {{"missing", "m", 5}, "embeddinggemma", 768, std::nullopt},
      {{"openai", "text-embedding-3-small", 1536}, "text-embedding-3-small", 1536,
       RemoteEmbedder{"https://api.example/v1/", "text-embedding-3-small", "sk-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.provider_id);
    Embedder embedder = embedder_for_providers(scratch_db(), c.config, records);
    EXPECT_EQ(embedder.model, c.model);
    EXPECT_EQ(embedder.dim, c.dim);
    EXPECT_EQ(embedder.remote, c.remote);
    EXPECT_EQ(embedder.base_url, "https://127.0.0.1:41999");
  }
  models::record_local_server_port(models::LocalServerRole::embed, models::LocalServerPort{41999, true});
  EXPECT_EQ(local_embedder_target(scratch_db()).base_url, "http://127.0.0.1:41999");
  models::test_support::forget_local_endpoints();
}

TEST(EmbedderClient, TheOnDeviceServerAnswersWithItsKeyOverTls) {
  test::TempDir folder("tavrin-embed-fake");
  const auto& material = local_tls::local_tls_material();
  const fs::path key_file = folder.path() / "api.key";
  const fs::path cert = folder.path() / "cert.pem";
  const fs::path private_key = folder.path() / "key.pem";
  std::ofstream(key_file) << models::local_api_key();
  std::ofstream(cert) << material.model_server.certificate_pem;
  std::ofstream(private_key) << material.model_server.private_key_pem;
  const std::uint16_t port = test::free_loopback_port();
  platform::ProcessOptions options{.program = test::built_program("fake_llama_server")};
  options.args = {"--port", std::to_string(port), "--api-key-file", key_file.string(), "--ssl-key-file",
                  private_key.string(), "--ssl-cert-file", cert.string()};
  options.stderr_mode = platform::Stdio::null;
  auto server = platform::spawn_process(options);
  ASSERT_TRUE(server) << server.error().what();

  models::test_support::forget_local_endpoints();
  models::record_local_server_port(models::LocalServerRole::embed, models::LocalServerPort{port, false});
  Embedder embedder = embedder_for_providers(scratch_db(), {"local", "embeddinggemma", 768}, {});
  EXPECT_EQ(embedder.base_url, "https://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(test::eventually([&] { return run_current_thread(probe_embedder(embedder)); }));
  // The fake refuses a request without the process's key.
  auto vector = run_current_thread(embed_with_configured_provider(embedder, "hi"));
  ASSERT_TRUE(vector) << vector.error().what();
  EXPECT_EQ(*vector, (std::vector<float>{0.104f, 0.105f, 0, 0, 0, 0, 0, 0}));

  models::test_support::forget_local_endpoints();
  (void)server->kill_group();
  server->wait();
}

TEST(EmbedderClient, APlaintextOnDeviceServerIsProbedAtItsVersionAndGetsNoKey) {
  test::FakeHttpServer server;
  server.on("GET", "/api/version", {.status = 200, .body = R"({"version":"1"})"});
  server.on("POST", "/v1/embeddings", {.status = 200, .body = R"({"data":[{"embedding":[0.5,1]}]})"});
  models::test_support::forget_local_endpoints();
  models::record_local_server_port(models::LocalServerRole::embed, models::LocalServerPort{server.port(), true});
  Embedder embedder = embedder_for_providers(scratch_db(), {"local", "nomic", 2}, {});
  EXPECT_TRUE(run_current_thread(probe_embedder(embedder)));
  auto vector = run_current_thread(embed_with_configured_provider(embedder, "text"));
  ASSERT_TRUE(vector) << vector.error().what();
  EXPECT_EQ(*vector, (std::vector<float>{0.5f, 1.0f}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/version");
  EXPECT_EQ(requests[1].body, R"({"model":"nomic","input":"text"})");
  for (const auto& request : requests) EXPECT_FALSE(request.header("authorization")) << request.path;
  models::test_support::forget_local_endpoints();
}

class RemoteEmbedderTest : public ::testing::Test {
 protected:
  Embedder remote(std::string base_url, std::optional<std::string> key = "sk-test") const {
    Embedder embedder = local_embedder_target(scratch_db());
    embedder.remote = RemoteEmbedder{std::move(base_url), "text-embedding-3-small", std::move(key)};
    embedder.model = "text-embedding-3-small";
    return embedder;
  }
  test::FakeHttpServer provider_;
};

TEST_F(RemoteEmbedderTest, ProbesModelsAndPostsOneTextWithoutTheTrailingSlashes) {
  provider_.on("GET", "/v1/models", {.status = 200, .body = R"({"data":[]})"});
  provider_.on("POST", "/v1/embeddings",
               {.status = 200, .body = R"({"object":"list","data":[{"embedding":[1,2,3]},{"embedding":[4]},)"
                                       R"({"embedding":[5]}],"usage":{}})"});
  Embedder embedder = remote(provider_.url("/v1//"));
  EXPECT_TRUE(run_current_thread(probe_embedder(embedder)));
  auto vector = run_current_thread(embed_with_configured_provider(embedder, "query"));
  ASSERT_TRUE(vector) << vector.error().what();
  EXPECT_EQ(*vector, (std::vector<float>{1, 2, 3}));
  auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[1].target, "/v1/embeddings");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"model":"text-embedding-3-small","input":"query"})");
  for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), "Bearer sk-test");

  // Without a key no header at all; with an empty one, an empty bearer (the server drops the trailing space).
  (void)run_current_thread(embed_with_configured_provider(remote(provider_.url("/v1"), std::nullopt), "q"));
  (void)run_current_thread(embed_with_configured_provider(remote(provider_.url("/v1"), ""), "q"));
  requests = provider_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_FALSE(requests[2].header("authorization"));
  EXPECT_EQ(requests[3].header("authorization"), "Bearer");
}

TEST_F(RemoteEmbedderTest, EachBadAnswerHasItsOwnError) {
  struct Case {
    test::FakeReply reply;
    std::string error;  // a prefix for the parse failures, whose cause is the parser's
  };
  const Case cases[] = {
      {{.status = 503, .body = R"({"data":[{"embedding":[1]}]})"}, "embedder http 503 Service Unavailable"},
      {{.status = 404}, "embedder http 404 Not Found"},
      {{.status = 299, .body = "{}"}, "embedder response parse: missing field `data`"},
      {{.status = 418}, "embedder http 418 <unknown status code>"},
      {{.status = 200, .body = R"({"data":[]})"}, "embedder returned no data"},
      {{.status = 200, .body = R"({"data":[{"embedding":[]}]})"}, "embedder returned empty embedding"},
      {{.status = 200, .body = R"({"data":[{"vector":[1]}]})"}, "embedder response parse: missing field `embedding`"},
      {{.status = 200, .body = R"({"data":[{"embedding":["x"]}]})"}, "embedder response parse: invalid type"},
      {{.status = 200, .body = "not json"}, "embedder response parse: invalid JSON"},
  };
  for (const Case& c : cases) {
    test::FakeHttpServer server;
    server.on("POST", "/embeddings", c.reply);
    auto vector = run_current_thread(embed_with_configured_provider(remote(server.url()), "q"));
    ASSERT_FALSE(vector) << c.error;
    EXPECT_EQ(vector.error().what().rfind(c.error, 0), 0u) << vector.error().what();
  }
}

// The probe asks the named provider once and answers the width it returned; "local" is answered without
// asking, and any other id that does not name a serving provider is refused before a request.
TEST_F(RemoteEmbedderTest, TheDimensionProbeAsksTheNamedProviderOnce) {
  auto secrets = std::make_shared<test::MemorySecretStore>();
  auto providers = std::make_shared<models::providers::ProviderStore>(
      [secrets]() -> Task<Result<std::shared_ptr<const database::app::SecretStore>>> {
        co_return std::shared_ptr<const database::app::SecretStore>(secrets);
      });
  test::FakeHttpServer refusing;
  refusing.on("POST", "/embeddings", {.status = 401});
  ordered_json wide = ordered_json::array();
  for (int i = 0; i < 1536; ++i) wide.push_back(0.5);
  provider_.on("POST", "/embeddings", {.status = 200, .body = ordered_json{{"data", {{{"embedding", wide}}}}}.dump()});
  ASSERT_TRUE(run_current_thread(
      providers->upsert(provider("wide", ProviderKind::open_ai_compatible, provider_.url(), "sk-w"))));
  ASSERT_TRUE(run_current_thread(
      providers->upsert(provider("refusing", ProviderKind::open_ai_compatible, refusing.url(), "sk-r"))));

  auto probe = [&](std::string id, std::string model) {
    return run_current_thread(probe_embedding_dim(scratch_db(), providers, std::move(id), std::move(model)));
  };
  EXPECT_EQ(probe("local", ""), 768u);
  auto width = probe("wide", "text-embedding-3-large");
  ASSERT_TRUE(width) << width.error().what();
  EXPECT_EQ(*width, 1536u);
  auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"model":"text-embedding-3-large","input":"probe"})");

  auto refused = probe("refusing", "m");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "probe embedding: embedder http 401 Unauthorized");
  for (const char* id : {"Local", "missing"}) {
    auto unknown = probe(id, "m");
    ASSERT_FALSE(unknown) << id;
    EXPECT_EQ(unknown.error().what(), "embedding provider is not configured (missing base URL or API key)");
  }
  EXPECT_EQ(provider_.requests().size(), 1u);
}

TEST_F(RemoteEmbedderTest, UnreachableOrRefusedProvidersFailWithoutARequest) {
  const std::uint16_t closed = test::free_loopback_port();
  auto unreachable = run_current_thread(
      embed_with_configured_provider(remote("http://127.0.0.1:" + std::to_string(closed)), "q"));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().what().rfind("embedder POST /embeddings: ", 0), 0u) << unreachable.error().what();
  EXPECT_FALSE(run_current_thread(probe_embedder(remote("http://127.0.0.1:" + std::to_string(closed)))));

  provider_.on("GET", "/models", {.status = 401});
  EXPECT_FALSE(run_current_thread(probe_embedder(remote(provider_.url()))));
  for (const char* url : {"ftp://127.0.0.1/v1", "http://127.0.0.1/v1?x=1"}) {
    EXPECT_FALSE(run_current_thread(probe_embedder(remote(url)))) << url;
    auto refused = run_current_thread(embed_with_configured_provider(remote(url), "q"));
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().what(), models::providers::normalize_provider_base_url(url).error().what());
  }
  EXPECT_EQ(provider_.requests().size(), 1u);
}

TEST_F(RemoteEmbedderTest, TheTimeBudgetsComeFromTheTimings) {
  // Answers held back far longer than the budgets; the server cuts them when the test ends.
  const test::FakeReply held{.status = 200, .body = R"({"data":[{"embedding":[1]}]})", .delay = std::chrono::minutes(10)};
  provider_.on("GET", "/models", held);
  provider_.on("POST", "/embeddings", held);
  provider_.on("GET", "/health", held);
  const EmbedderTimings short_budgets{.local_probe = std::chrono::milliseconds(50),
                                      .remote_probe = std::chrono::milliseconds(50),
                                      .embed_request = std::chrono::milliseconds(50)};
  EXPECT_FALSE(run_current_thread(probe_embedder(remote(provider_.url()), short_budgets)));
  auto timed_out = run_current_thread(embed_with_configured_provider(remote(provider_.url()), "q", short_budgets));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().what().rfind("embedder POST /embeddings: ", 0), 0u) << timed_out.error().what();

  models::test_support::forget_local_endpoints();
  models::record_local_server_port(models::LocalServerRole::embed, models::LocalServerPort{provider_.port(), false});
  Embedder local = local_embedder_target(scratch_db());
  local.base_url = provider_.url();  // the held answers, over plain HTTP
  EXPECT_FALSE(run_current_thread(probe_embedder(local, short_budgets)));
  models::test_support::forget_local_endpoints();
  EXPECT_EQ(provider_.requests().size(), 3u);
}

TEST(RandomHexToken, GivesTwoLowercaseHexDigitsPerByte) {
  EXPECT_EQ(random_hex_token(0), "");
  const std::string token = random_hex_token(32);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << token;
  EXPECT_NE(token, random_hex_token(32));
}

}  // namespace embedding_test
}  // namespace tavrin::memory
