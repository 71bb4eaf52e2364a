// Recall over a small index: the full-text and vector lists, their fusion, the kind and link boosts, and
// the bridge's route with its raw-log top-up. Vectors come from a loopback provider that answers each
// text with a vector the test chose.
#include "memory/vault/retrieval.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/vault/chunk_vectors.hpp"
#include "database/vault/page_rows.hpp"
#include "fakes/fake_http_server.hpp"
#include "memory/infra/agent_recall.hpp"
#include "memory/infra/bridge/server.hpp"
#include "memory/infra/runtime.hpp"
#include "memory_test_support.hpp"
#include "vault_world.hpp"

namespace tavrin::memory::vault {
namespace recall_test {

using database::Connection;
using database::vault::Db;
using nlohmann::json;

TEST(FtsPhraseQuery, QuotesEveryWordAsAnExactPhrase) {
  struct Case {
    const char* text;
    const char* match;
  };
  const Case cases[] = {
      {"", "\"\""},
      {" \t\u3000 ", "\"\""},
      {"alpha", "\"alpha\""},
      {"  alpha\u00a0beta\n", "\"alpha\" \"beta\""},
      {"say \"hi\"", "\"say\" \"\"\"hi\"\"\""},
      {"a OR b* NEAR:c", "\"a\" \"OR\" \"b*\" \"NEAR:c\""},
  };
  for (const Case& c : cases) EXPECT_EQ(fts_phrase_query(c.text), c.match) << c.text;
  EXPECT_EQ(sql_placeholder_list(0), "");
  EXPECT_EQ(sql_placeholder_list(3), "?,?,?");
}

VaultHit hit(std::int64_t page, std::string body = "") {
  return VaultHit{.page_id = page, .page_slug = "p" + std::to_string(page), .page_title = "", .chunk_index = 0,
                  .chunk_body = std::move(body), .score = 9};
}

TEST(FuseVaultHits, SumsReciprocalRanksAndKeepsTheFirstListsChunk) {
  auto fused = fuse_vault_hits({hit(1, "text"), hit(2)}, {hit(3), hit(1, "vector")}, 10);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].page_id, 1);
  EXPECT_EQ(fused[0].chunk_body, "text");
  EXPECT_FLOAT_EQ(fused[0].score, 1.0f / 61 + 1.0f / 62);
  EXPECT_FLOAT_EQ(fused[1].score, 1.0f / 61);
  EXPECT_FLOAT_EQ(fused[2].score, 1.0f / 62);
  EXPECT_EQ(fuse_vault_hits({hit(1), hit(2)}, {}, 1).size(), 1u);
  EXPECT_EQ(vault_hit_json(fused[1]).dump(),
            R"({"chunk_body":"","chunk_index":0,"page_id":3,"page_slug":"p3","page_title":"","score":0.016393441706895828})");
}

// A provider on loopback that embeds each text as the vector the test set for it (others fail).
class VectorProvider {
 public:
  VectorProvider() {
    server_.on("GET", "/v1/models", test::FakeReply{.status = 200, .body = R"({"data":[]})"});
    server_.on("POST", "/v1/embeddings", [this](const test::RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      auto found = vectors_.find(json::parse(request.body).at("input").get<std::string>());
      if (found == vectors_.end()) return test::FakeReply{.status = 500};
      return test::FakeReply{.status = 200, .body = json{{"data", {{{"embedding", found->second}}}}}.dump()};
    });
  }
  void set(std::string text, std::vector<float> vector) {
    std::lock_guard lock(mutex_);
    vectors_[std::move(text)] = std::move(vector);
  }
  Embedder embedder(Db db, std::uint64_t dim) const {
    Embedder e = local_embedder_target(std::move(db));
    e.model = "test-embed";
    e.remote = RemoteEmbedder{server_.url("/v1"), "test-embed", std::nullopt};
    e.dim = dim;
    return e;
  }
  std::size_t embed_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method == "POST";
    return n;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<float>> vectors_;
  test::FakeHttpServer server_;
};

// Each "memory:vault-changed" payload the application hears is kept as "<op> <vault> <slug>".
class Recall : public testing::VaultWorld {
 protected:
  void SetUp() override {
    open_vault([](const json& payload) {
      return payload.at("op").get<std::string>() + " " + payload.at("vault").get<std::string>() + " " +
             payload.at("slug").get<std::string>();
    });
    ASSERT_TRUE(db_);
    auto rebuilt = run_current_thread(db_->call([](Connection& c) {
      return database::vault::ensure_embedding_meta(c, "embeddinggemma", "test-embed", 768, 2);
    }));
    ASSERT_TRUE(rebuilt) << rebuilt.error().what();
  }
  template <class F>
  auto run(F fn) {
    return run_current_thread(db_->call(std::move(fn)));
  }
  // A page of one chunk per body, each chunk's vector given (or none).
  std::int64_t page(std::string slug, std::string kind, std::vector<std::string> bodies,
                    std::vector<std::vector<float>> vectors = {}, std::vector<std::string> links = {}) {
    database::vault::PageIndexInput input{.slug = slug, .title = "Title " + slug, .kind = kind, .frontmatter = "null",
                                          .compiled_body = "", .timeline_body = "", .index_text = "", .links = {},
                                          .tags = {}, .file_mtime = std::nullopt};
    // Padded with dots (no words) past half a chunk, so that every body is a chunk of its own.
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      input.index_text += (i ? "\n\n" : "") + bodies[i] + " " + std::string(760, '.');
    }
    for (const std::string& target : links) input.links.push_back({target, std::nullopt, std::nullopt});
    auto id = run([input](Connection& c) { return database::vault::index_page_rows(c, input); });
    EXPECT_TRUE(id) << id.error().what();
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      auto stored = run([page_id = *id, i, vector = vectors[i]](Connection& c) -> Status {
        TAVRIN_ASSIGN_OR_RETURN(auto chunk, c.prepare("SELECT id FROM content_chunks WHERE page_id = ?1 AND chunk_index = ?2"));
        TAVRIN_RETURN_IF_ERROR(chunk.bind(1, page_id));
        TAVRIN_RETURN_IF_ERROR(chunk.bind(2, static_cast<std::int64_t>(i)));
        TAVRIN_ASSIGN_OR_RETURN(std::int64_t chunk_id, chunk.query_int64());
        return database::vault::store_chunk_vector(c, database::vault::encode_vector_json(vector).value(), "test-embed",
                                                   chunk_id);
      });
      EXPECT_TRUE(stored) << stored.error().what();
    }
    return *id;
  }
  std::vector<VaultHit> retrieve(std::string query, std::size_t limit, std::optional<Embedder> embedder = std::nullopt) {
    auto hits = run_current_thread(retrieve_vault_hits(*db_, std::move(embedder), std::move(query), limit));
    EXPECT_TRUE(hits) << hits.error().what();
    return hits ? *hits : std::vector<VaultHit>{};
  }
  static std::set<std::string> slugs_of(const std::vector<VaultHit>& hits) {
    std::set<std::string> out;
    for (const VaultHit& h : hits) out.insert(h.page_slug);
    return out;
  }
  static std::vector<std::string> slugs(const std::vector<VaultHit>& hits) {
    std::vector<std::string> out;
    for (const VaultHit& h : hits) out.push_back(h.page_slug);
    return out;
  }

  VectorProvider provider_;
};

TEST_F(Recall, FullTextAloneKeepsBm25ScoresScaledByKindAndInboundLinks) {
  page("plain", "person", {"the orange cat sleeps"});
  page("noted", "note", {"the orange cat sleeps"});
  page("Noted", "Note", {"the orange cat sleeps"});
  page("logged", "log", {"the orange cat sleeps"});
  page("a", "person", {"nothing here"}, {}, {"logged"});
  page("b", "person", {"nothing either"}, {}, {"logged", "missing"});
  page("partial", "note", {"the orange dog"});

  EXPECT_TRUE(retrieve(" \n", 5).empty());
  std::vector<VaultHit> hits = retrieve("orange cat", 10);
  ASSERT_EQ(hits.size(), 4u) << "a chunk lacking one of the words is no hit";
  std::map<std::string, float> score;
  for (const VaultHit& h : hits) score[h.page_slug] = h.score;
  const float base = score["plain"];
  EXPECT_GT(base, 0);
  EXPECT_FLOAT_EQ(score["noted"], 1.5f * base);
  EXPECT_FLOAT_EQ(score["Noted"], base) << "kinds compare exactly";
  EXPECT_FLOAT_EQ(score["logged"], (1.0f + 0.15f * std::log(3.0f)) * 0.8f * base);
  EXPECT_EQ(hits[0].page_slug, "noted");
  EXPECT_EQ(retrieve("orange cat", 2).size(), 2u);
  EXPECT_TRUE(retrieve("orange cat", 0).empty());

  page("syntax", "person", {"he said OR NEAR \"quoted\" things"});
  EXPECT_EQ(slugs(retrieve("OR NEAR", 5)), (std::vector<std::string>{"syntax"}));
  EXPECT_EQ(slugs(retrieve("\"quoted\"", 5)), (std::vector<std::string>{"syntax"}));
}

TEST_F(Recall, WithVectorsThePagesAreRankedByFusedRanksAndShowTheirTextChunk) {
  const std::int64_t both = page("both", "person", {"apple pie recipe", "dessert notes"}, {{0.0f, 1.0f}, {1.0f, 0.0f}});
  page("text", "person", {"apple tart"}, {{0.0f, -1.0f}});
  page("vector", "person", {"crumble"}, {{0.9f, 0.1f}});
  provider_.set("apple", {1.0f, 0.0f});
  std::vector<VaultHit> hits = retrieve("apple", 5, provider_.embedder(*db_, 2));
  ASSERT_EQ(slugs(hits), (std::vector<std::string>{"both", "text", "vector"}));
  EXPECT_EQ(hits[0].page_id, both);
  EXPECT_EQ(hits[0].chunk_body.rfind("apple pie recipe", 0), 0u) << "the full-text chunk, not the nearer vector chunk";
  // Full text: text, both (the shorter chunk first); vectors: both, vector, text.
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f / 62 + 1.0f / 61);
  EXPECT_FLOAT_EQ(hits[1].score, 1.0f / 61 + 1.0f / 63);
  EXPECT_FLOAT_EQ(hits[2].score, 1.0f / 62);

  // A blank query reaches only the vector search.
  provider_.set(" ", {0.0f, 1.0f});
  std::vector<VaultHit> blank = retrieve(" ", 5, provider_.embedder(*db_, 2));
  ASSERT_FALSE(blank.empty());
  EXPECT_EQ(blank[0].page_slug, "both");
  EXPECT_FLOAT_EQ(blank[0].score, 1.0f / 61);

  // A failing embedding leaves boosted bm25 scores; a query vector of another width, fused ranks of the
  // full text alone.
  std::vector<VaultHit> unembedded = retrieve("tart", 5, provider_.embedder(*db_, 2));
  ASSERT_EQ(unembedded.size(), 1u);
  EXPECT_NE(unembedded[0].score, 1.0f / 61);
  provider_.set("tart", {1.0f, 0.0f, 0.0f});
  std::vector<VaultHit> wrong_width = retrieve("tart", 5, provider_.embedder(*db_, 2));
  ASSERT_EQ(wrong_width.size(), 1u);
  EXPECT_FLOAT_EQ(wrong_width[0].score, 1.0f / 61);
}

TEST_F(Recall, AFailedFullTextStatementFailsTheRetrieval) {
  ASSERT_TRUE(run([](Connection& c) { return c.exec("DROP TABLE chunks_fts"); }));
  auto failed = run_current_thread(retrieve_vault_hits(*db_, std::nullopt, "anything", 5));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what().rfind("sqlite call: ", 0), 0u) << failed.error().what();

  // The query text never reaches the embedder of a retrieval that has already failed.
  provider_.set("anything", {1.0f, 0.0f});
  auto with_embedder = run_current_thread(retrieve_vault_hits(*db_, provider_.embedder(*db_, 2), "anything", 5));
  ASSERT_FALSE(with_embedder);
  EXPECT_EQ(provider_.embed_requests(), 0u);
}

TEST_F(Recall, RecentLogEventsAreScoredByTermsThenNewestFirst) {
  const std::int64_t second = 1'000'000'000;
  const std::vector<LogEvent> events = {
      {.ts_ns = 1'735'689'600 * second, .source = "chat", .text = "Project Falcon kickoff"},
      {.ts_ns = 1'735'689'601 * second + 250'000'000, .source = "chat", .channel = "c", .actor = "me",
       .text = "falcon budget review"},
      {.ts_ns = 1'735'689'602 * second, .source = "mail", .text = "lunch at noon"},
      {.ts_ns = 1'735'689'603 * second + 1000, .source = "chat", .text = "Falcon"},
  };
  for (const LogEvent& e : events) ASSERT_TRUE(append_log_event(raw_logs_dir(root()), e));
  auto texts = [&](std::string_view query, std::size_t n) {
    std::vector<std::string> out;
    auto found = recent_log_recall(raw_logs_dir(root()), query, n);
    EXPECT_TRUE(found) << found.error().what();
    for (const LogEvent& e : found.value_or(std::vector<LogEvent>{})) out.push_back(e.text);
    return out;
  };
  EXPECT_EQ(texts("*", 2), (std::vector<std::string>{"Falcon", "lunch at noon"}));
  EXPECT_EQ(texts("  ", 0), (std::vector<std::string>{"Falcon"})) << "at least one";
  EXPECT_EQ(texts("FALCON budget", 10), (std::vector<std::string>{"falcon budget review", "Falcon", "Project Falcon kickoff"}));
  EXPECT_EQ(texts("an at", 10), (std::vector<std::string>{})) << "no term of three characters";

  json hits = json::array();
  recall_hits_json(recent_log_recall(raw_logs_dir(root()), "budget", 5).value(), hits);
  recall_hits_json({events[0], events[3]}, hits);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].dump(),
            R"({"actor":"me","channel":"c","chunk_body":"falcon budget review","chunk_index":0,"page_id":null,)"
            R"("page_slug":"raw-log:chat","page_title":"Recent memory","score":null,"source":"chat",)"
            R"("timestamp":"2025-01-01T00:00:01.250Z"})");
  EXPECT_EQ(hits[1]["timestamp"], "2025-01-01T00:00:00Z");
  EXPECT_EQ(hits[1]["actor"], nullptr);
  EXPECT_EQ(hits[2]["timestamp"], "2025-01-01T00:00:03.000001Z");
}

TEST_F(Recall, TheRouteFusesEvenWithoutVectorsAndTopsUpFromTheLog) {
  page("kiwi", "person", {"kiwi season"});
  write(root() / "kiwi.md", "kiwi season\n");
  ASSERT_TRUE(append_log_event(raw_logs_dir(root()), {.ts_ns = 1, .source = "chat", .text = "kiwi from the log"}));
  ASSERT_TRUE(append_log_event(raw_logs_dir(root()), {.ts_ns = 2, .source = "chat", .text = "unrelated"}));
  auto answer = [&](json body) {
    auto request = parse_recall_request(body);
    EXPECT_TRUE(request) << request.error().what();
    return run_current_thread(recall_route(RecallContext{*db_, root(), std::nullopt, {}}, *request));
  };
  RouteAnswer found = answer({{"query", "kiwi"}, {"extra", 1}});
  ASSERT_EQ(found.status, 200);
  json hits = json::parse(found.body).at("hits");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["page_slug"], "kiwi");
  EXPECT_FLOAT_EQ(hits[0]["score"].get<float>(), 1.0f / 61) << "fused, with the neutral kind";
  EXPECT_EQ(hits[1]["chunk_body"], "kiwi from the log");

  EXPECT_EQ(json::parse(answer(json::array({"kiwi", 1})).body)["hits"].size(), 1u) << "no log read with L hits";
  EXPECT_EQ(json::parse(answer({{"query", "*"}, {"limit", 0}}).body)["hits"].size(), 1u) << "0 asks for one";

  // The index failing: the log alone answers.
  ASSERT_TRUE(run([](Connection& c) { return c.exec("DROP TABLE chunks_fts"); }));
  hits = json::parse(answer({{"query", "kiwi"}, {"limit", nullptr}}).body)["hits"];
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["page_slug"], "raw-log:chat");

  // An unreadable log fails the route.
  std::filesystem::remove_all(raw_logs_dir(root()));
  write(raw_logs_dir(root()), "a file where the folder should be");
  EXPECT_EQ(answer({{"query", "kiwi"}}).status, 500);

  struct Bad {
    json body;
    const char* error;
  };
  const Bad bad[] = {{json::object(), "missing field `query`"},
                     {{{"query", 3}}, "invalid type: number, expected a string"},
                     {{{"query", "q"}, {"limit", -1}}, "invalid type: -1, expected u64"},
                     {{{"query", "q"}, {"limit", 1.5}}, "invalid type: 1.5, expected u64"}};
  for (const Bad& b : bad) {
    auto refused = parse_recall_request(b.body);
    ASSERT_FALSE(refused) << b.body.dump();
    EXPECT_EQ(refused.error().what(), b.error);
  }
}

// A page whose file was deleted while its rows could not be removed (a busy index at the quit) is no hit
// of the route or of chat recall, and its rows go; pages whose path cannot be judged, or a vault folder
// that is missing as a whole, keep theirs.
TEST_F(Recall, AHitWhosePageFileIsGoneIsDroppedAndItsRowsRemoved) {
  page("kept", "person", {"plum harvest"});
  page("gone", "person", {"plum harvest"});
  page("raw/odd", "person", {"plum harvest"});
  page("elsewhere", "person", {"plum harvest"});
  write(root() / "kept.md", "plum harvest\n");
  write(memory_root() / "work" / "elsewhere.md", "plum harvest\n");  // saved into another vault
  auto rows = [&](const char* slug) {
    return run([slug = std::string(slug)](Connection& c) -> Result<std::int64_t> {
      TAVRIN_ASSIGN_OR_RETURN(auto s, c.prepare("SELECT count(*) FROM pages WHERE slug = ?1"));
      TAVRIN_RETURN_IF_ERROR(s.bind(1, slug));
      return s.query_int64();
    }).value();
  };
  std::vector<VaultHit> found = retrieve("plum", 5);
  ASSERT_EQ(found.size(), 4u);

  auto unmounted = run_current_thread(drop_vanished_pages(VaultHandle{.db = *db_, .root = root() / "not-mounted", .name = "default"}, found));
  EXPECT_EQ(unmounted.size(), 4u) << "a missing vault folder drops nothing";
  EXPECT_EQ(rows("gone"), 1);

  ::testing::internal::CaptureStderr();
  RouteAnswer answered = run_current_thread(recall_route(RecallContext{*db_, root(), std::nullopt, {}}, RecallReq{"plum", 5}));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(answered.status, 200);
  std::set<std::string> slugs;
  const json body = json::parse(answered.body);
  for (const json& hit : body.at("hits")) slugs.insert(hit.at("page_slug").get<std::string>());
  EXPECT_EQ(slugs, (std::set<std::string>{"kept", "raw/odd", "elsewhere"}));
  EXPECT_EQ(rows("gone"), 0);
  EXPECT_EQ(rows("kept"), 1);
  EXPECT_EQ(rows("raw/odd"), 1);
  EXPECT_EQ(rows("elsewhere"), 1);
  EXPECT_NE(printed.find("memory::recall: removed the index rows of gone, whose page file is gone"), std::string::npos)
      << printed;
  EXPECT_EQ(slugs_of(retrieve("plum", 5)), (std::set<std::string>{"kept", "raw/odd", "elsewhere"}));
}

// The view of the vault's pages hears of each page whose rows a recall removed, as it hears of the
// watcher's removals: once per page, whichever recall removed them (the route, chat's, the bridge's).
TEST_F(Recall, EachPageWhoseRowsARecallRemovedIsToldOnce) {
  page("kept", "person", {"plum harvest"});
  page("gone", "person", {"plum harvest", "plum jam"});
  page("notes/gone-too", "person", {"plum tart"});
  write(root() / "kept.md", "plum harvest\n");
  const std::optional<platform::framework::AppHandle> app = vault().app;
  ASSERT_TRUE(app);
  RecallContext context{*db_, root(), std::nullopt, {}, "default", app};

  RouteAnswer first = run_current_thread(recall_route(context, RecallReq{"plum", 5}));
  ASSERT_EQ(first.status, 200);
  std::vector<std::string> told = events();
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"delete default gone", "delete default notes/gone-too"}));
  ASSERT_EQ(run_current_thread(recall_route(context, RecallReq{"plum", 5})).status, 200);
  EXPECT_EQ(events().size(), 2u) << "nothing removed, nothing told";

  // Chat recall and the bridge's tell the same application.
  MemoryRuntime runtime{*db_, db_->connection(), root(), {}};
  page("chat-gone", "person", {"plum cake"});
  const codex::MemoryRecallSources sources = memory::agent_recall_sources(runtime, app, shared_real_clock());
  auto searched = run_current_thread(sources.vault_search("plum", 5));
  ASSERT_TRUE(searched) << searched.error().what();
  ASSERT_EQ(events().size(), 3u);
  EXPECT_EQ(events().back(), "delete default chat-gone");

  page("bridge-gone", "person", {"plum wine"});
  auto state = run_current_thread(infra::bridge::bridge_state_for(runtime, app));
  HttpRequest request;
  request.method = "POST";
  request.target = request.path = "/v1/memory/recall";
  request.body = R"({"query":"plum","limit":5})";
  request.headers.set("content-type", "application/json");
  ::testing::internal::CaptureStderr();
  HttpResponse answer = run_current_thread(infra::bridge::memory_routes(state).handler()(request));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(events().size(), 4u);
  EXPECT_EQ(events().back(), "delete default bridge-gone");
}

// A default vault that is a link (into a synced folder, say): the bridge's recall still finds the other
// vaults of the memory folder, so a page saved into one of them keeps its hit and its rows.
TEST_F(Recall, ThroughTheBridgeAVaultFolderThatIsALinkStillSeesTheOtherVaults) {
  page("here", "person", {"quince jelly"});
  page("elsewhere", "person", {"quince jelly"});
  page("gone", "person", {"quince jelly"});
  const std::filesystem::path synced = temp() / "synced" / "vault";
  const std::filesystem::path linked = memory_root() / "linked";
  std::filesystem::create_directories(synced);
  std::filesystem::create_symlink(synced, linked);
  write(synced / "here.md", "quince jelly\n");
  write(memory_root() / "work" / "elsewhere.md", "quince jelly\n");  // saved into another vault

  MemoryRuntime runtime{*db_, db_->connection(), linked, {}};
  auto state = run_current_thread(infra::bridge::bridge_state_for(runtime, std::nullopt));
  HttpRequest request;
  request.method = "POST";
  request.target = request.path = "/v1/memory/recall";
  request.body = R"({"query":"quince","limit":5})";
  request.headers.set("content-type", "application/json");
  ::testing::internal::CaptureStderr();
  HttpResponse answer = run_current_thread(infra::bridge::memory_routes(state).handler()(request));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::set<std::string> slugs;
  const json body = json::parse(answer.body);
  for (const json& hit : body.at("hits")) {
    if (hit.at("page_id").is_number()) slugs.insert(hit.at("page_slug").get<std::string>());
  }
  EXPECT_EQ(slugs, (std::set<std::string>{"here", "elsewhere"})) << printed;
  EXPECT_EQ(slugs_of(retrieve("quince", 5)), (std::set<std::string>{"here", "elsewhere"}))
      << "only the page no vault holds loses its rows";
}

TEST(PageBoostInfo, CountsEveryLinkThatTargetsAPage) {
  auto opened = Connection::open(std::string(":memory:"));
  ASSERT_TRUE(opened);
  Connection conn = std::move(*opened);
  ASSERT_TRUE(conn.exec("CREATE TABLE pages (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL DEFAULT 'note');"
                        "CREATE TABLE links (src_page INTEGER, dst_page INTEGER, link_type TEXT);"
                        "CREATE INDEX links_dst_page_idx ON links(dst_page);"
                        "INSERT INTO pages (kind) VALUES ('note'), ('person'), ('note');"
                        "INSERT INTO links VALUES (1, 2, 'mention'), (3, 2, 'related'), (2, 1, 'x'), (1, NULL, 'x');"));
  const std::vector<std::int64_t> ids{1, 2, 3, 99};
  auto rows = page_boost_info(conn, ids);
  ASSERT_TRUE(rows) << rows.error().what();
  std::vector<std::string> seen;
  for (const PageBoost& row : *rows) {
    seen.push_back(std::to_string(row.page_id) + " " + row.kind + " " + std::to_string(row.inbound));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"1 note 1", "2 person 2", "3 note 0"}));
}

// The full-text half reads the best chunks first and stops at `limit` pages; it must pick what ranking every
// match and keeping each page's best chunk picks.
TEST(FulltextPageHits, AgreesWithRankingEveryMatchPerPage) {
  auto opened = Connection::open(std::string(":memory:"));
  ASSERT_TRUE(opened);
  Connection conn = std::move(*opened);
  ASSERT_TRUE(conn.exec("CREATE TABLE pages (id INTEGER PRIMARY KEY, slug TEXT NOT NULL, title TEXT NOT NULL);"
                        "CREATE TABLE content_chunks (id INTEGER PRIMARY KEY, page_id INTEGER NOT NULL, "
                        "chunk_index INTEGER NOT NULL, body TEXT NOT NULL);"
                        "CREATE VIRTUAL TABLE chunks_fts USING fts5(body, content='content_chunks', content_rowid='id', "
                        "tokenize='porter unicode61');"
                        "CREATE TRIGGER chunks_fts_ai AFTER INSERT ON content_chunks BEGIN "
                        "INSERT INTO chunks_fts (rowid, body) VALUES (new.id, new.body); END;"));
  const char* const words[] = {"river", "stone", "lamp", "orchard", "violet", "harbor", "quill", "ember"};
  std::mt19937 rng(11);
  std::int64_t chunk_id = 0;
  for (int page = 1; page <= 300; ++page) {
    ASSERT_TRUE(conn.exec("INSERT INTO pages VALUES (" + std::to_string(page) + ", 'p" + std::to_string(page) +
                          "', 'T')"));
    const int chunks = 1 + static_cast<int>(rng() % 12);
    for (int index = 0; index < chunks; ++index) {
      std::string body;
      const int length = 2 + static_cast<int>(rng() % 14);
      for (int w = 0; w < length; ++w) body += std::string(words[rng() % 8]) + " ";
      ASSERT_TRUE(conn.exec("INSERT INTO content_chunks VALUES (" + std::to_string(++chunk_id) + ", " +
                            std::to_string(page) + ", " + std::to_string(index) + ", '" + body + "')"));
    }
  }
  // Chunks whose page row is gone: cut with the rest, then left out.
  ASSERT_TRUE(conn.exec("DELETE FROM pages WHERE id = 7"));
  for (const char* match : {"\"river\"", "\"ember\" \"quill\"", "\"lamp\" \"lamp\" \"violet\""}) {
    for (std::int64_t limit : {1, 5, 20, 100, 400}) {
      auto expected_statement = conn.prepare(
          "WITH ranked AS (SELECT c.id AS chunk_id, c.page_id AS page_id, -f.rank AS score, "
          "ROW_NUMBER() OVER (PARTITION BY c.page_id ORDER BY -f.rank DESC) AS rn "
          "FROM chunks_fts f JOIN content_chunks c ON c.id = f.rowid WHERE chunks_fts MATCH ?1), "
          "best AS (SELECT chunk_id, page_id, score FROM ranked WHERE rn = 1 ORDER BY score DESC LIMIT ?2) "
          "SELECT b.page_id, b.score FROM best b JOIN pages p ON p.id = b.page_id ORDER BY b.score DESC");
      ASSERT_TRUE(expected_statement);
      ASSERT_TRUE(expected_statement->bind(1, match));
      ASSERT_TRUE(expected_statement->bind(2, limit));
      std::vector<std::pair<std::int64_t, double>> expected;
      while (*expected_statement->step()) {
        expected.emplace_back(*expected_statement->get_int64(0), *expected_statement->get_double(1));
      }
      auto hits = fulltext_page_hits(conn, match, limit);
      ASSERT_TRUE(hits) << hits.error().what();
      ASSERT_EQ(hits->size(), expected.size()) << match << " " << limit;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_FLOAT_EQ((*hits)[i].score, static_cast<float>(expected[i].second)) << match << " rank " << i;
        // Pages of equal score may come in either order; every other one is the same page.
        if (i + 1 < expected.size() && expected[i].second != expected[i + 1].second &&
            (i == 0 || expected[i - 1].second != expected[i].second)) {
          EXPECT_EQ((*hits)[i].page_id, expected[i].first) << match << " rank " << i;
        }
        EXPECT_NE((*hits)[i].page_id, 7);
      }
    }
  }
}

}  // namespace recall_test
}  // namespace tavrin::memory::vault
