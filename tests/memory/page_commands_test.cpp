// The memory view's page commands and page graph, on a vault of the test's memory root with its index.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/storage/storage_path.hpp"
#include "database/vault/memory_db.hpp"
#include "memory/infra/page_commands.hpp"
#include "memory/vault/graph.hpp"
#include "memory/vault/page.hpp"
#include "memory/vault/page_routes.hpp"
#include "memory/vault/retrieval.hpp"
#include "memory/vault/write.hpp"
#include "memory_test_support.hpp"

namespace tavrin::memory {
namespace page_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PageCommands : public testing::MemoryWorld {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    auto opened = run_current_thread(database::vault::open_vault_index(root(), {}));
    ASSERT_TRUE(opened) << opened.error().what();
    db_.emplace(std::move(*opened));
  }
  void TearDown() override {
    if (db_) (void)db_->connection().close();
  }

  fs::path root() const { return memory_root() / "default"; }
  Status write_page(json payload) { return run_current_thread(memory_write_page(new_vault_handle(*db_, root()), std::move(payload))); }
  Status write_page(std::string slug, json frontmatter, std::string body, std::string vault = "default") {
    return write_page(json{{"vault", vault}, {"slug", slug}, {"frontmatter", frontmatter}, {"body", body}});
  }
  std::string text(std::string sql) {
    auto value = run_current_thread(db_->call([sql](database::Connection& c) { return c.query_text(sql); }));
    return value ? *value : "error: " + value.error().what();
  }

  std::optional<database::vault::Db> db_;
};

TEST_F(PageCommands, AWrittenPageKeepsItsFieldsAndIsIndexedLikeAFileOnDisk) {
  ASSERT_TRUE(write_page("work/plan", {{"title", "Plan"}, {"kind", "project"}, {"owner", "me"}},
                         "  See [[alpha]] for #plans\n\n \t"));
  EXPECT_EQ(slurp(root() / "work" / "plan.md"),
            "---\nkind: project\nowner: me\ntitle: Plan\n---\n  See [[alpha]] for #plans\n");
  EXPECT_EQ(text("SELECT slug || '|' || title || '|' || kind || '|' || frontmatter FROM pages"),
            R"(work/plan|Plan|project|{"kind":"project","owner":"me","title":"Plan"})");
  EXPECT_EQ(text("SELECT group_concat(dst_slug) FROM links"), "alpha");
  EXPECT_EQ(text("SELECT group_concat(tag) FROM tags"), "plans");
}

// The agent's recall reads the index the desktop's saves write: a page saved in any vault is found by its
// words at once, before a sync pass has given its chunks vectors.
TEST_F(PageCommands, ASavedPageIsRecalledAtOnce) {
  fs::create_directories(memory_root() / "work");
  ASSERT_TRUE(write_page("first-note", {{"title", "First note"}}, "Tavrin remembers heliotrope gardens."));
  ASSERT_TRUE(write_page("plans/q3", {{"title", "Q3"}}, "Heliotrope for the office.", "work"));
  vault::RecallContext context{.db = *db_, .vault_root = root(), .embedder = std::nullopt, .timings = {}};
  const vault::RouteAnswer answer = run_current_thread(vault::recall_route(context, vault::RecallReq{"heliotrope", 10}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::vector<std::string> slugs;
  const json hits = json::parse(answer.body).at("hits");
  for (const json& hit : hits) slugs.push_back(hit.value("page_slug", ""));
  std::sort(slugs.begin(), slugs.end());
  EXPECT_EQ(slugs, (std::vector<std::string>{"first-note", "plans/q3"})) << answer.body;
}

TEST_F(PageCommands, TitleAndKindFallBackWhenTheFrontMatterDoesNotGiveTexts) {
  struct Case {
    json frontmatter;
    std::string title;  // as indexed
    std::string file_front;
  };
  const std::vector<Case> cases = {
      {nullptr, "Q3 Road Map", "title: Q3 Road Map\n"},
      {json::array({"a"}), "Q3 Road Map", "title: Q3 Road Map\n"},
      {"just text", "Q3 Road Map", "title: Q3 Road Map\n"},
      {{{"title", 7}, {"kind", false}}, "Q3 Road Map", "kind: false\ntitle: Q3 Road Map\n"},
      {{{"title", json::array()}}, "Q3 Road Map", "title: Q3 Road Map\n"},
      {{{"title", ""}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frontmatter.dump());
    ASSERT_TRUE(write_page("projects/q3-road_map", c.frontmatter, "Body"));
    EXPECT_EQ(text("SELECT title || '|' || kind FROM pages WHERE slug = 'projects/q3-road_map'"), c.title + "|note");
    if (!c.file_front.empty()) {
      EXPECT_EQ(slurp(root() / "projects" / "q3-road_map.md"), "---\n" + c.file_front + "---\nBody\n");
    }
  }
}

TEST_F(PageCommands, BadVaultsAndSlugsFailBeforeAnythingIsWritten) {
  struct Case {
    std::string vault;
    std::string slug;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"..", "p", "invalid vault name: .."},
      {".hidden", "p", "invalid vault name: .hidden"},
      {"a/b", "p", "invalid vault name: a/b"},
      {"", "p", "invalid vault name: "},
      {"missing", "p", "vault not found: missing"},
      {"default", "../escape", std::string(database::storage::kEmptyComponent)},
      {"default", "notes//x", std::string(database::storage::kEmptyComponent)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vault + " " + c.slug);
    Status failed = write_page(c.slug, json::object(), "x", c.vault);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().what(), c.error);
  }
  EXPECT_FALSE(fs::exists(memory_root() / "missing"));
  EXPECT_FALSE(fs::exists(memory_root() / "escape.md"));
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM pages"), "0");

  // A reserved folder is refused by the page write itself; a new folder elsewhere is made.
  EXPECT_FALSE(write_page("raw/x", json::object(), "x"));
  ASSERT_TRUE(write_page("notes/new-folder/page", json::object(), "x"));
  EXPECT_TRUE(fs::exists(root() / "notes" / "new-folder" / "page.md"));
}

TEST_F(PageCommands, APageTooLargeToReadBackIsRefusedAndTheStoredOneKept) {
  ASSERT_TRUE(write_page("big", json::object(), "small"));
  const std::string before = slurp(root() / "big.md");
  Status refused = write_page("big", json::object(), std::string(vault::kMaxPageFileBytes, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(),
            "write page " + (root() / "big.md").string() + ": the page is larger than 8 MiB, the most a page file may hold");
  EXPECT_EQ(slurp(root() / "big.md"), before);
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM pages"), "1");
}

TEST_F(PageCommands, AFailedIndexGivesTheDatabaseErrorAlone) {
  ASSERT_TRUE(run_current_thread(db_->call([](database::Connection& c) {
    return c.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON pages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  })));
  Status failed = write_page("p", json::object(), "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "sqlite call: Error(\"refused\")");
}

// ---- the landing page ----

class LandingPage : public testing::MemoryWorld {
 protected:
  fs::path vault() const { return memory_root() / "v"; }
  // A page written `age` seconds before a fixed moment.
  void page(const std::string& relative, int age = 100) {
    write(vault() / relative, "x");
    fs::last_write_time(vault() / relative, moment_ - std::chrono::seconds(age));
  }
  std::optional<std::string> pick() {
    auto chosen = run_current_thread(memory_default_page("v"));
    EXPECT_TRUE(chosen) << chosen.error().what();
    return chosen ? *chosen : std::nullopt;
  }

 private:
  fs::file_time_type moment_ = fs::file_time_type::clock::now();
};

TEST_F(LandingPage, TheNewestPageWinsOverTheRootIndex) {
  fs::create_directories(vault());
  EXPECT_EQ(pick(), std::nullopt);
  page("raw/logs/2025-01-01.md", 1);
  page("sub/index.md", 1);
  EXPECT_EQ(pick(), std::nullopt);
  page("index.md", 1);
  EXPECT_EQ(pick(), "index");
  page("notes/a.md", 50);
  EXPECT_EQ(pick(), "notes/a");
  page("b.md", 10);
  page("a/x.md", 10);  // same time: the smaller path
  EXPECT_EQ(pick(), "a/x");
  for (const char* hidden : {"skills/s.md", "attachments/t.md", ".obsidian/u.md", "notes/.draft/v.md", "w.txt"}) {
    page(hidden, 2);
  }
  EXPECT_EQ(pick(), "a/x");
  page("notes/skills/x.md", 5);
  page("Index.md", 3);
  EXPECT_EQ(pick(), "Index");
  fs::create_symlink(vault() / "notes", vault() / "linked");
  fs::create_symlink(vault() / "b.md", vault() / "newest.md");
  EXPECT_EQ(pick(), "Index");
}

TEST_F(LandingPage, FailuresAreTheirOwnTexts) {
  auto error = [](std::string name) {
    auto chosen = run_current_thread(memory_default_page(std::move(name)));
    return chosen ? std::string("ok") : chosen.error().what();
  };
  EXPECT_EQ(error(".."), "invalid vault name: ..");
  EXPECT_EQ(error("v"), "vault not found: v");
  page("con.md");
  EXPECT_EQ(error("v"), std::string(database::storage::kReservedDeviceName));
}

// ---- the page graph ----

TEST(GraphEdges, UnstoredTargetsResolveThroughTheLookupTables) {
  const std::vector<vault::GraphNode> nodes = {
      {"a", "A", "note", 0}, {"b", "B", "note", 0}, {"notes/plan", "", "note", 0}, {"projects/plan", "", "note", 0},
      {"ΟΔΟΣ", "", "note", 0},
  };
  using Edge = std::pair<std::string, std::string>;
  struct Case {
    std::string target;
    std::optional<std::string> dst;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"b", "b", "b"},                               // stored target page
      {"B", std::nullopt, "b"},                      // lower-cased slug
      {"projects/plan.md", std::nullopt, "projects/plan"},  // without ".md"
      {"plan", std::nullopt, "notes/plan"},          // last component: the first in slug order
      {"x/PLAN", std::nullopt, "notes/plan"},        // the link's last component
      {"plan.md", std::nullopt, "notes/plan"},       // last component without ".md"
      {"οδος", std::nullopt, "ΟΔΟΣ"},                // final sigma in whole-text lower-casing
      {"a", std::nullopt, std::nullopt},             // itself
      {"nothing", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto edges = vault::resolve_graph_edges(nodes, {{"a", c.target, c.dst}});
    if (c.expected) {
      EXPECT_EQ(edges, (std::vector<Edge>{{"a", *c.expected}}));
    } else {
      EXPECT_TRUE(edges.empty());
    }
  }
  EXPECT_EQ(vault::resolve_graph_edges(nodes, {{"a", "b", std::nullopt}, {"a", "b", "b"}}),
            (std::vector<Edge>{{"a", "b"}, {"a", "b"}}));
}

TEST_F(PageCommands, TheGraphHoldsEveryPageAndItsResolvedBodyLinks) {
  auto graph = [this](std::string name) {
    auto answer = run_current_thread(vault::memory_graph(*db_, std::move(name)));
    return answer ? answer->dump() : "error: " + answer.error().what();
  };
  for (const char* other : {"notes", "", "Default"}) EXPECT_EQ(graph(other), R"({"nodes":[],"edges":[]})");

  auto put = [this](std::string slug, std::string text) {
    ASSERT_TRUE(run_current_thread(vault::put_vault_page(new_vault_handle(*db_, root()), vault::parse_vault_page(slug, text))));
  };
  put("a", "[[B]] [[b#one]] [[b#two]] [[a]] [[nowhere]]");  // b does not exist yet
  put("b", "---\nkind: topic\n---\nback to [[a]]");
  const json answer = json::parse(graph("default"));
  EXPECT_EQ(answer["nodes"].dump(), R"([{"degree":6,"id":"a","kind":"note","title":"A"},)"
                                    R"({"degree":1,"id":"b","kind":"topic","title":"B"}])");
  std::vector<std::string> edges;  // in no promised order
  for (const json& edge : answer["edges"]) edges.push_back(edge["src"].get<std::string>() + ">" + edge["dst"].get<std::string>());
  std::sort(edges.begin(), edges.end());
  EXPECT_EQ(edges, (std::vector<std::string>{"a>b", "a>b", "a>b", "b>a"}));

  // More link rows than one read takes: counted across the reads, a link into the hub found in a later one.
  std::string many;
  for (int i = 0; i < 20'500; ++i) many += "[[n" + std::to_string(i) + "]] ";
  put("hub", many);
  put("c", "[[hub]]");
  const json big = json::parse(graph("default"));
  EXPECT_EQ(big["nodes"][3].dump(), R"({"degree":20501,"id":"hub","kind":"note","title":"Hub"})");
  EXPECT_EQ(big["edges"].size(), 5u);

  std::stop_source quit;
  quit.request_stop();
  auto stopped = run_current_thread(vault::memory_graph(*db_, "default", quit.get_token()));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().what(), "the memory graph was not read: the program is quitting");

  ASSERT_TRUE(run_current_thread(db_->call([](database::Connection& c) { return c.exec("DROP TABLE links"); })));
  EXPECT_TRUE(graph("default").starts_with("error: sqlite call: ")) << graph("default");
}

// ---- the bridge's page routes ----

TEST(StripMetadataParagraphs, DropsOnlyParagraphsOfShortMetadataLines) {
  const std::string value80(80, 'v');
  const std::string value81(81, 'v');
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Intro\n\nTitle: Plan\ntags: a, b\n\nEnd", "Intro\n\n\nEnd\n"},
      {"title: a: b\n", "title: a: b\n"},
      {"type: " + value81 + "\n", "type: " + value81 + "\n"},
      {"type: " + value80 + "\n\nx", "\nx\n"},
      {"```\ntitle: Plan\n```\n", "```\ntitle: Plan\n```\n"},
      {"~~~\n\ntitle: Plan\n```\n\nkind: x\n", "~~~\n\ntitle: Plan\n```\n\n"},
      {"title: Plan\nordinary line\nkind: x", "title: Plan\nordinary line\nkind: x\n"},
      {"title:\nslug: s\n", "title:\nslug: s\n"},
      {"a\r\n\r\nb\r\n", "a\n\nb\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(vault::strip_metadata_paragraphs(c.in), c.out) << c.in;
}

TEST_F(PageCommands, BridgePagesAreReadAndWrittenWithMergedFrontMatterAndAKeptTimeline) {
  const VaultHandle handle = new_vault_handle(*db_, root());
  auto get = [&](json request) { return run_current_thread(vault::bridge_page_get(handle, std::move(request))); };
  auto put = [&](json request) { return run_current_thread(vault::bridge_page_put(handle, std::move(request))); };

  auto missing = get({{"slug", "notes/plan"}});
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body->dump(), R"({"page":null})");

  write(root() / "notes" / "plan.md", "---\nowner: me\ntitle: Old\n---\nOld text\n\n## Timeline\n- day one\n");
  auto first = put({{"slug", "notes/plan"},
                    {"compiled", "---\nstatus: draft\ntitle: Block\n---\nTitle: Plan\ntags: x\n\r\nNew text\r\n"},
                    {"frontmatter", {{"status", "active"}}},
                    {"title", "Given"},
                    {"kind", nullptr}});
  ASSERT_EQ(first.status, 200);
  const std::int64_t id = (*first.body)["id"].get<std::int64_t>();
  EXPECT_EQ((*first.body)["slug"], "notes/plan");
  auto read = get({{"slug", "notes/plan"}});
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body->dump(),
            R"({"page":{"compiled":"\nNew text","frontmatter":{"owner":"me","status":"active","title":"Given"},)"
            R"("kind":"note","slug":"notes/plan","tags":[],"timeline":"## Timeline\n- day one\n","title":"Given"}})");

  // A timeline of the request's own comes before the kept one; an unreadable block is dropped whole.
  auto second = put({{"slug", "notes/plan"}, {"content", "---\n[: bad\n---\nBody\n## Timeline\n- day two"}});
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ((*second.body)["id"], id);
  read = get({{"slug", "notes/plan"}});
  EXPECT_EQ((*read.body)["page"]["compiled"], "Body");
  EXPECT_EQ((*read.body)["page"]["timeline"], "## Timeline\n- day two\n\n## Timeline\n- day one\n");
  EXPECT_EQ((*read.body)["page"]["frontmatter"].dump(), R"({"owner":"me","status":"active","title":"Given"})");

  auto empty = put({{"slug", "fresh"}, {"compiled", ""}});
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ((*get({{"slug", "fresh"}}).body)["page"]["compiled"], "");

  // Refusals answer with no body; nothing reaches the vault.
  const std::vector<json> refused_puts = {
      {{"slug", ""}, {"compiled", "x"}},
      {{"slug", "../x"}, {"compiled", "x"}},
      {{"slug", "raw/x"}, {"compiled", "x"}},
      {{"slug", "x"}},
      {{"slug", "x"}, {"compiled", "a"}, {"content", "b"}},
      {{"slug", "x"}, {"compiled", 3}},
      {{"slug", "x"}, {"compiled", "a"}, {"title", 1}},
  };
  for (const json& request : refused_puts) {
    auto answer = put(request);
    EXPECT_EQ(answer.status, 400) << request.dump();
    EXPECT_FALSE(answer.body) << request.dump();
  }
  EXPECT_FALSE(fs::exists(root() / "x.md"));
  for (const char* slug : {"", "a/../b", "con"}) EXPECT_EQ(get({{"slug", slug}}).status, 400) << slug;
  write(root() / "bad.md", "\xff\xfe");
  EXPECT_EQ(get({{"slug", "bad"}}).status, 500);
  EXPECT_EQ(put({{"slug", "bad"}, {"compiled", "x"}}).status, 500);
}

}  // namespace page_commands_test
}  // namespace tavrin::memory
