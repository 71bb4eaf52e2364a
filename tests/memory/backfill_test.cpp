// The sync pass's vector backfill and the re-index around it, on a small index with a loopback provider
// scripted per text.
#include "memory/infra/backfill.hpp"

#include <functional>
#include <future>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/vault/chunk_vectors.hpp"
#include "database/vault/page_rows.hpp"
#include "fakes/fake_http_server.hpp"
#include "memory/infra/bridge/server.hpp"
#include "memory/infra/embedding_config.hpp"
#include "memory/infra/reindex.hpp"
#include "memory/infra/runtime.hpp"
#include "memory_test_support.hpp"
#include "status_cells/cells.hpp"
#include "support/memory_secret_store.hpp"

namespace tavrin::memory {
namespace backfill_test {

using database::Connection;
using database::vault::Db;
using nlohmann::json;

class Backfill : public testing::MemoryWorld {
 protected:
  void SetUp() override {
    auto opened = run_current_thread(database::vault::open_vault_index(root(), {}));
    ASSERT_TRUE(opened) << opened.error().what();
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(run_current_thread(rebuild_embedding_index(*db_, "test-embed", 2)));
    server_.on("GET", "/v1/models", test::FakeReply{.status = 200, .body = R"({"data":[]})"});
    server_.on("POST", "/v1/embeddings", [this](const test::RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      const std::string input = json::parse(request.body).at("input").get<std::string>();
      inputs_.push_back(input);
      // What happens elsewhere while the pass waits for this vector, once.
      if (auto meanwhile = meanwhile_.extract(input)) {
        Status done = db_->connection().call_blocking(meanwhile.mapped());
        EXPECT_TRUE(done) << done.error().what();
      }
      auto found = replies_.find(input);
      if (found != replies_.end()) return test::FakeReply{.status = 200, .body = found->second};
      return test::FakeReply{.status = 200, .body = R"({"data":[{"embedding":[0.5,0.5]}]})"};
    });
  }
  std::filesystem::path root() const { return memory_root() / "default"; }
  template <class F>
  auto run(F fn) {
    return run_current_thread(db_->call(std::move(fn)));
  }
  void reply(std::string input, std::string body) {
    std::lock_guard lock(mutex_);
    replies_[std::move(input)] = std::move(body);
  }
  std::vector<std::string> inputs() {
    std::lock_guard lock(mutex_);
    return inputs_;
  }
  // One page whose chunks are the bodies, created in that order one second apart.
  void chunks(const std::vector<std::string>& bodies) {
    auto done = run([bodies](Connection& c) -> Status {
      TAVRIN_RETURN_IF_ERROR(c.exec("INSERT INTO pages (slug, title) VALUES ('p', 'P')"));
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        TAVRIN_ASSIGN_OR_RETURN(auto insert, c.prepare("INSERT INTO content_chunks (page_id, chunk_index, body, created_at) "
                                                       "VALUES (1, ?1, ?2, datetime('2025-01-01', '+' || ?1 || ' seconds'))"));
        TAVRIN_RETURN_IF_ERROR(insert.bind(1, static_cast<std::int64_t>(i)));
        TAVRIN_RETURN_IF_ERROR(insert.bind(2, bodies[i]));
        TAVRIN_RETURN_IF_ERROR(insert.run());
      }
      return {};
    });
    ASSERT_TRUE(done) << done.error().what();
  }
  std::string text(std::string sql) {
    auto value = run([sql](Connection& c) { return c.query_text(sql); });
    return value ? *value : "error: " + value.error().what();
  }
  Embedder embedder(std::uint64_t dim = 2) const {
    Embedder e = local_embedder_target(*db_);
    e.model = "test-embed";
    e.remote = RemoteEmbedder{server_.url("/v1"), "test-embed", std::nullopt};
    e.dim = dim;
    return e;
  }
  SyncReport sync(std::optional<Embedder> with = std::nullopt) {
    return run_current_thread(
        run_memory_sync(passes_, *db_, root(), SyncOptions{.embedder = with ? with : embedder(), .timings = {}}));
  }

  std::optional<Db> db_;
  std::shared_ptr<SyncPasses> passes_ = std::make_shared<SyncPasses>();  // the runtime's one record
  std::mutex mutex_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, std::function<Status(Connection&)>> meanwhile_;  // by the input whose request runs it
  std::vector<std::string> inputs_;
  test::FakeHttpServer server_;
};

TEST_F(Backfill, APassFillsTheOldestFiftyAndMarksBlankChunksOnce) {
  std::vector<std::string> bodies = {" \n\t\u3000"};
  for (int i = 1; i < 120; ++i) bodies.push_back("chunk " + std::to_string(i));
  chunks(bodies);
  SyncReport first = sync();
  EXPECT_EQ(first, (SyncReport{.embeddings_filled = 50, .errors = {}}));
  EXPECT_EQ(inputs().size(), 49u) << "no request for the blank chunk";
  EXPECT_EQ(inputs().front(), "chunk 1");
  EXPECT_EQ(text("SELECT embed_model FROM content_chunks WHERE chunk_index = 0"), "test-embed");
  EXPECT_EQ(sync().embeddings_filled, 50u);
  EXPECT_EQ(sync().embeddings_filled, 20u) << "the blank chunk is not taken again";
  EXPECT_EQ(sync().embeddings_filled, 0u);
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM chunk_vecs"), "119");
  EXPECT_EQ(sync_report_json(first).dump(),
            R"({"sources_seen":0,"sources_pulled":0,"events_ingested":0,"embeddings_filled":50,"errors":[]})");
}

Task<void> pass_into(std::shared_ptr<SyncPasses> passes, Db db, std::filesystem::path root, SyncOptions options,
                     std::promise<SyncReport>* out) {
  out->set_value(co_await run_memory_sync(std::move(passes), std::move(db), std::move(root), std::move(options)));
}

TEST_F(Backfill, PassesStartedTogetherRunOneAfterTheOther) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 60; ++i) bodies.push_back("chunk " + std::to_string(i));
  chunks(bodies);
  Runtime runtime;
  runtime.start(2);
  std::promise<SyncReport> first;
  std::promise<SyncReport> second;
  spawn(runtime.executor(), pass_into(passes_, *db_, root(), SyncOptions{.embedder = embedder(), .timings = {}}, &first),
        "pass 1");
  spawn(runtime.executor(), pass_into(passes_, *db_, root(), SyncOptions{.embedder = embedder(), .timings = {}}, &second),
        "pass 2");
  const std::uint64_t filled = first.get_future().get().embeddings_filled + second.get_future().get().embeddings_filled;
  runtime.stop();
  EXPECT_EQ(filled, 60u);
  EXPECT_EQ(inputs().size(), 60u) << "no chunk embedded twice";
}

TEST_F(Backfill, AFailingOrRefusedVectorEndsTheBatchAndIsTriedFirstNextTime) {
  chunks({"one", "two", "three", "four"});
  struct Case {
    const char* reply;  // the answer to "three"
  };
  const Case cases[] = {
      {R"({"error":"busy"})"},                  // unreadable answer
      {R"({"data":[{"embedding":[0.1]}]})"},      // wrong width
      {R"({"data":[{"embedding":[1e39,0.1]}]})"},  // infinite as a float
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ASSERT_TRUE(run([](Connection& conn) { return conn.exec("DELETE FROM chunk_vecs; UPDATE content_chunks SET embed_model = NULL"); }));
    reply("three", c.reply);
    EXPECT_EQ(sync(), (SyncReport{.embeddings_filled = 2, .errors = {}}));
    EXPECT_EQ(text("SELECT group_concat(chunk_id) FROM chunk_vecs"), "1,2");
    auto stale = run([](Connection& conn) { return database::vault::select_stale_chunks(conn, 1); });
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->at(0).body, "three");
  }
  reply("three", R"({"data":[{"embedding":[0.2,0.1]}]})");
  EXPECT_EQ(sync().embeddings_filled, 2u);
}

TEST_F(Backfill, EachVectorIsKeptBeforeTheNextChunkIsAsked) {
  chunks({"one", "   ", "two"});
  {
    std::lock_guard lock(mutex_);
    // A pass cut short here (the program quits, the provider hangs) keeps what it did so far.
    meanwhile_["two"] = [](Connection& c) -> Status {
      TAVRIN_ASSIGN_OR_RETURN(std::string kept,
                              c.query_text("SELECT (SELECT count(*) FROM chunk_vecs) || ',' || (SELECT count(*) "
                                           "FROM content_chunks WHERE embed_model IS NOT NULL)"));
      if (kept != "1,2") return fail("before the last request, vectors and marks were " + kept);
      return {};
    };
  }
  EXPECT_EQ(sync().embeddings_filled, 3u);
}

TEST_F(Backfill, VectorsOfAPassThatARebuildOvertookAreNotStored) {
  chunks({"one", "two", "   ", "three"});
  {
    std::lock_guard lock(mutex_);
    // The user re-indexes for another model of the same width.
    meanwhile_["two"] = [](Connection& c) -> Status {
      TAVRIN_ASSIGN_OR_RETURN(bool rebuilt, database::vault::ensure_embedding_meta(c, database::vault::kLegacyEmbedModel,
                                                                                   "other-embed",
                                                                                   database::vault::kLegacyEmbedDim, 2));
      if (!rebuilt) return fail("the table was not re-created");
      return {};
    };
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sync(), (SyncReport{.embeddings_filled = 1, .errors = {}}))
      << "the first chunk was stored before the rebuild dropped it; no error";
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("memory embedder: chunk 2 write failed: chunk_vecs was re-created for other-embed (2 dims) "
                     "during this pass; resuming next tick\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM chunk_vecs"), "0");
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM content_chunks WHERE embed_model IS NULL"), "4");

  // The next pass, with the new model, takes every chunk.
  Embedder other = embedder();
  other.model = "other-embed";
  EXPECT_EQ(sync(other).embeddings_filled, 4u);
  EXPECT_EQ(text("SELECT group_concat(DISTINCT embed_model) FROM content_chunks"), "other-embed");
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM chunk_vecs"), "3");
}

TEST_F(Backfill, AChunkDeletedWhileThePassEmbedsGetsNoVector) {
  chunks({"one", "two", "three"});
  {
    std::lock_guard lock(mutex_);
    // The page is rewritten meanwhile and its chunk "three", selected but not yet embedded, is gone.
    meanwhile_["two"] = [](Connection& c) { return c.exec("DELETE FROM content_chunks WHERE body = 'three'"); };
  }
  EXPECT_EQ(sync().errors, std::vector<std::string>{});
  EXPECT_EQ(inputs().back(), "three");
  EXPECT_EQ(text("SELECT group_concat(v.chunk_id) FROM chunk_vecs v"),
            text("SELECT group_concat(id) FROM content_chunks WHERE body IN ('one', 'two')"));
}

// A write the index refuses is told as any failed database call is: a vector's stops the batch with a
// line, a blank chunk's mark fails the stage.
TEST_F(Backfill, AWriteTheIndexRefusesReadsAsAFailedCall) {
  chunks({"one", "   "});
  ASSERT_TRUE(run([](Connection& c) {
    return c.exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE OF embed_model ON content_chunks "
                  "WHEN NEW.embed_model IS NOT NULL BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  const std::string first_id = text("SELECT CAST(id AS TEXT) FROM content_chunks WHERE body = 'one'");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sync(), SyncReport{});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("memory embedder: chunk " + first_id +
                     " write failed: sqlite call: Error(\"refused\"); resuming next tick\n"),
            std::string::npos)
      << err;

  ASSERT_TRUE(run([](Connection& c) { return c.exec("DELETE FROM content_chunks WHERE body = 'one'"); }));
  EXPECT_EQ(sync(), (SyncReport{.errors = {"embed_stale: mark empty chunk: sqlite call: Error(\"refused\")"}}));
  EXPECT_EQ(status::status_cell(kEmbeddingBackfillCell)->last_error->message, "mark empty chunk");
}

TEST_F(Backfill, AWidthMismatchOrASilentEmbedderSendsNoRequest) {
  chunks({"one"});
  EXPECT_EQ(sync(embedder(1024)), SyncReport{});
  Embedder silent = embedder();
  silent.remote->base_url = "http://127.0.0.1:1/v1";
  EXPECT_EQ(sync(silent), SyncReport{});
  EXPECT_TRUE(inputs().empty());
  // Without an embed_meta row the table's width is taken as 768.
  ASSERT_TRUE(run([](Connection& c) { return c.exec("DROP TABLE embed_meta"); }));
  EXPECT_EQ(sync().embeddings_filled, 0u);
  EXPECT_TRUE(inputs().empty());
}

TEST_F(Backfill, SourcesAreCountedAndUnknownPullKindsReported) {
  write(root() / "sources.yaml",
        "sources:\n"
        "  - {id: mail, kind: gmail, trigger: pull}\n"
        "  - {id: chat, kind: telegram, trigger: pull}\n"
        "  - {id: notes, kind: folder, trigger: watch, path: /tmp/x}\n");
  ::testing::internal::CaptureStderr();
  SyncReport report = sync();
  SyncReport again = sync();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report, (SyncReport{.sources_seen = 3, .sources_pulled = 2,
                                .errors = {"source chat: unknown pull source kind: telegram"}}));
  EXPECT_EQ(again, report);
  const std::string notice = "memory sync: source 'mail' (gmail) is ignored because Radar now owns Gmail and Calendar sync\n";
  EXPECT_EQ(err.find(notice), err.rfind(notice)) << "once per runtime: " << err;
  EXPECT_NE(err.find(notice), std::string::npos);

  write(root() / "sources.yaml", "sources: [");
  SyncReport broken = sync();
  ASSERT_EQ(broken.errors.size(), 1u);
  EXPECT_EQ(broken.errors[0].rfind("sources.yaml: ", 0), 0u) << broken.errors[0];
}

TEST_F(Backfill, ReindexFollowsTheConfigurationAndTheEstimateCountsNonBlankBodies) {
  chunks({std::string(10, 'a'), std::string(7, 'b'), "", "   ", "\n\t"});
  auto estimate = run_current_thread(estimate_reindex_tokens(*db_));
  ASSERT_TRUE(estimate) << estimate.error().what();
  EXPECT_EQ(estimate->dump(), R"({"chunks":3,"est_tokens":4})") << "19 characters; only spaces count as blank";

  EXPECT_EQ(sync().embeddings_filled, 5u) << "two vectors, three blank chunks marked";
  ASSERT_TRUE(save_embedding_config({"local", "test-embed", 2}));
  auto same = run_current_thread(reindex_embeddings(*db_));
  ASSERT_TRUE(same) << same.error().what();
  EXPECT_EQ(same->dump(), R"({"reindexed":false,"dim":2})");
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM chunk_vecs"), "2") << "vectors kept";

  ASSERT_TRUE(save_embedding_config({"local", "other", 3}));
  EXPECT_EQ(run_current_thread(reindex_embeddings(*db_))->dump(), R"({"reindexed":true,"dim":3})");
  EXPECT_EQ(run_current_thread(reindex_embeddings(*db_))->dump(), R"({"reindexed":false,"dim":3})");
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM chunk_vecs"), "0");
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM content_chunks WHERE embed_model IS NULL"), "5");

  // A width the vector table refuses fails the rebuild whole: the vectors, their marks and the
  // recorded model stay as they were.
  ASSERT_TRUE(save_embedding_config({"local", "test-embed", 2}));
  ASSERT_TRUE(run_current_thread(reindex_embeddings(*db_)));
  ASSERT_EQ(sync().embeddings_filled, 5u);
  const std::string before = text("SELECT (SELECT count(*) FROM chunk_vecs) || ',' || (SELECT count(*) FROM "
                                  "content_chunks WHERE embed_model IS NULL) || ',' || model || ',' || dim "
                                  "FROM embed_meta");
  ASSERT_EQ(before, "2,0,test-embed,2");
  ASSERT_TRUE(save_embedding_config({"local", "huge", 1'000'000}));
  auto refused = run_current_thread(reindex_embeddings(*db_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what().rfind("rebuild_embedding_index: sqlite call: ", 0), 0u) << refused.error().what();
  EXPECT_EQ(text("SELECT (SELECT count(*) FROM chunk_vecs) || ',' || (SELECT count(*) FROM content_chunks WHERE "
                 "embed_model IS NULL) || ',' || model || ',' || dim FROM embed_meta"),
            before);

  auto zero = run_current_thread(rebuild_embedding_index(*db_, "other", 0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().what(), "embedding dim must be > 0");
  std::filesystem::remove(*embedding_config_path());
  EXPECT_EQ(run_current_thread(reindex_embeddings(*db_))->dump(), R"({"reindexed":true,"dim":768})");

  ASSERT_TRUE(run([](Connection& c) { return c.exec("DROP TABLE content_chunks"); }));
  auto failed = run_current_thread(estimate_reindex_tokens(*db_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what().rfind("estimate_reindex_tokens: sqlite call: ", 0), 0u) << failed.error().what();
}

TEST_F(Backfill, TheDimensionProbeAnswersLocalAtOnceAndRefusesUnknownProviders) {
  auto providers = models::providers::unopened_provider_store();
  EXPECT_EQ(run_current_thread(probe_embedding_dim(*db_, providers, "local", "")), 768u);
  auto unknown = run_current_thread(probe_embedding_dim(*db_, providers, "Local", "m"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "embedding provider is not configured (missing base URL or API key)");
  EXPECT_TRUE(inputs().empty());
}

// The bridge resolves its embedder once, at its start; a sync pass it runs on request resolves the saved
// configuration anew, as the timer's does, so that it never fills a re-indexed table with vectors of the
// model the table was re-created to replace.
TEST_F(Backfill, TheBridgesSyncEmbedsWithTheConfigurationSavedWhenItRuns) {
  auto secrets = std::make_shared<test::MemorySecretStore>();
  auto providers = std::make_shared<models::providers::ProviderStore>(
      [secrets]() -> Task<Result<std::shared_ptr<const database::app::SecretStore>>> {
        co_return std::shared_ptr<const database::app::SecretStore>(secrets);
      });
  test::FakeHttpServer previous;
  previous.on("GET", "/v1/models", test::FakeReply{.status = 200, .body = R"({"data":[]})"});
  previous.on("POST", "/v1/embeddings", test::FakeReply{.status = 200, .body = R"({"data":[{"embedding":[1,1]}]})"});
  auto record = [](std::string id, std::string url) {
    models::providers::Provider provider;
    provider.id = std::move(id);
    provider.kind = models::providers::ProviderKind::open_ai_compatible;
    provider.base_url = std::move(url);
    return provider;
  };
  ASSERT_TRUE(run_current_thread(providers->upsert(record("previous", previous.url("/v1")))));
  ASSERT_TRUE(run_current_thread(providers->upsert(record("current", server_.url("/v1")))));
  ASSERT_TRUE(save_embedding_config({"previous", "old-embed", 2}));
  ASSERT_TRUE(run_current_thread(rebuild_embedding_index(*db_, "old-embed", 2)));

  MemoryRuntime runtime{*db_, db_->connection(), root(), {}};
  runtime.model_road.providers = providers;
  auto state = run_current_thread(infra::bridge::bridge_state_for(runtime, std::nullopt));

  // The user switches models and re-indexes while the bridge runs.
  ASSERT_TRUE(save_embedding_config({"current", "test-embed", 2}));
  ASSERT_TRUE(run_current_thread(reindex_embeddings(*db_)));
  chunks({"one", "two"});
  SyncReport report = run_current_thread(state->sync());
  EXPECT_EQ(report.embeddings_filled, 2u);
  EXPECT_EQ(inputs(), (std::vector<std::string>{"one", "two"}));
  for (const auto& request : previous.requests()) EXPECT_NE(request.method, "POST") << request.path;
  EXPECT_EQ(text("SELECT group_concat(DISTINCT embed_model) FROM content_chunks"), "test-embed");
}

}  // namespace backfill_test
}  // namespace tavrin::memory
