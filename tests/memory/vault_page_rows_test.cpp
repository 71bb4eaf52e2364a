#include "database/vault/page_rows.hpp"

#include <span>

#include <gtest/gtest.h>

#include "database/vault/memory_db.hpp"
#include "memory_test_support.hpp"

namespace tavrin::database::vault {
namespace page_rows_test {

TEST(ChunkPageText, PacksParagraphsAndCutsAtCharacterBoundaries) {
  auto sizes = [](std::string_view text) {
    std::vector<std::size_t> out;
    for (const std::string& chunk : chunk_page_text(text, kPageChunkLimit)) out.push_back(chunk.size());
    return out;
  };
  std::string three_byte;
  for (int i = 0; i < 600; ++i) three_byte += "\u20AC";
  std::string two_byte;
  for (int i = 0; i < 1000; ++i) two_byte += "\u00E9";
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"blank", " \n\t ", {0}},
      {"3000 bytes", std::string(3000, 'a'), {1500, 1500}},
      {"3001 bytes", std::string(3001, 'a'), {1500, 1500, 1}},
      {"three-byte characters", "a" + three_byte, {1498, 303}},
      {"two-byte characters", two_byte, {1500, 500}},
      {"two paragraphs of 800", std::string(800, 'a') + "\n\n" + std::string(800, 'b'), {800, 800}},
      {"two paragraphs of 700", std::string(700, 'a') + "\n\n\n" + std::string(700, 'b'), {1402}},
      {"CRLF paragraphs are one piece", std::string(700, 'a') + "\r\n\r\n" + std::string(700, 'b'), {1404}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sizes(c.text), c.sizes);
  }
  EXPECT_EQ(chunk_page_text("a\n\n\nb", 10), (std::vector<std::string>{"a\n\nb"}));
  EXPECT_EQ(chunk_page_text(std::string(70, 'x'), 1).size(), 2u) << "the limit is never below 64";
}

class PageRows : public tavrin::memory::testing::MemoryWorld {
 protected:
  void SetUp() override {
    auto opened = run_current_thread(open_vault_index(memory_root() / "default", {}));
    ASSERT_TRUE(opened) << opened.error().what();
    db_.emplace(std::move(*opened));
  }
  template <class F>
  auto run(F fn) {
    return run_current_thread(db_->call(std::move(fn)));
  }
  Result<std::int64_t> index(PageIndexInput input) {
    return run([input](Connection& c) { return index_page_rows(c, input); });
  }
  std::string text(std::string sql) {
    auto value = run([sql](Connection& c) { return c.query_text(sql); });
    return value ? *value : "error: " + value.error().what();
  }
  Status exec(std::string sql) {
    return run([sql](Connection& c) { return c.exec(sql); });
  }
  static PageIndexInput page(std::string slug, std::string body) {
    return PageIndexInput{.slug = slug,
                          .title = "T",
                          .kind = "note",
                          .frontmatter = "null",
                          .compiled_body = body,
                          .timeline_body = "",
                          .index_text = body,
                          .links = {},
                          .tags = {},
                          .file_mtime = std::nullopt};
  }

  std::optional<Db> db_;
};

TEST_F(PageRows, AnUnchangedTextKeepsItsChunksAndVectorsAndAChangeReplacesThem) {
  const std::string body = std::string(1000, 'a') + "\n\n" + std::string(1000, 'b');
  auto first = index(page("p", body));
  ASSERT_TRUE(first) << first.error().what();
  const std::string chunks = text("SELECT group_concat(id) FROM content_chunks ORDER BY chunk_index");
  std::string values = "0.5";
  for (int i = 1; i < 768; ++i) values += ",0.5";
  ASSERT_TRUE(exec("INSERT INTO chunk_vecs (chunk_id, embedding) SELECT id, '[" + values + "]' FROM content_chunks"));
  ASSERT_TRUE(exec("UPDATE pages SET updated_at = '2000-01-01 00:00:00'"));

  auto again = index(page("p", body));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first) << "the page id stays";
  EXPECT_EQ(text("SELECT group_concat(id) FROM content_chunks ORDER BY chunk_index"), chunks);
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM chunk_vecs v JOIN content_chunks c ON c.id = v.chunk_id"), "2");
  EXPECT_NE(text("SELECT updated_at FROM pages"), "2000-01-01 00:00:00");

  ASSERT_TRUE(index(page("p", body + "!")));
  EXPECT_NE(text("SELECT group_concat(id) FROM content_chunks ORDER BY chunk_index"), chunks);
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM chunk_vecs"), "0") << "the old text's vectors went with it";
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM chunks_fts WHERE chunks_fts MATCH 'b'"), "0")
      << "the full-text mirror follows";

  ASSERT_TRUE(index(page("q", "other")));
  ASSERT_TRUE(exec("INSERT INTO chunk_vecs (chunk_id, embedding) SELECT id, '[" + values + "]' FROM content_chunks"));
  auto deleted = run([](Connection& c) { return delete_page_row(c, "p"); });
  ASSERT_TRUE(deleted) << deleted.error().what();
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(text("SELECT group_concat(v.chunk_id) FROM chunk_vecs v"),
            text("SELECT group_concat(c.id) FROM content_chunks c JOIN pages p ON p.id = c.page_id WHERE p.slug = 'q'"))
      << "a deleted page's vectors go with it, another page's stay";
}

TEST_F(PageRows, LinksResolveToPagesAndKeepOneRowPerTargetAndAnchor) {
  PageIndexInput a = page("a", "x");
  a.links = {{"a", {}, {}},      {"missing", {}, {}}, {"b", {}, "first"}, {"b", {}, "second"},
             {"b", "sec", {}},   {"b", "", {}}};
  a.tags = {"t", "t", "u"};
  auto id = index(a);
  ASSERT_TRUE(id) << id.error().what();
  EXPECT_EQ(text("SELECT group_concat(dst_slug || ':' || coalesce(dst_page, 'null') || ':' || coalesce(anchor, '-') || "
                 "':' || coalesce(alias, '-'), ' ') FROM (SELECT * FROM links ORDER BY id)"),
            "a:" + std::to_string(*id) + ":-:- missing:null:-:- b:null:-:first b:null:sec:-");
  EXPECT_EQ(text("SELECT group_concat(tag) FROM (SELECT tag FROM tags ORDER BY tag)"), "t,u");

  // Another source's links survive the rewrite; deleting the target nulls the links to it.
  ASSERT_TRUE(index(page("b", "y")));
  ASSERT_TRUE(exec("INSERT INTO links (src_page, dst_slug, link_type, link_source) VALUES (" +
                   std::to_string(*id) + ", 'b', 'related', 'frontmatter')"));
  ASSERT_TRUE(index(a));
  EXPECT_EQ(text("SELECT group_concat(link_source || ':' || coalesce(dst_page, 'null')) FROM (SELECT * FROM links "
                 "WHERE alias = 'first' OR link_source = 'frontmatter' ORDER BY id)"),
            "frontmatter:null,body:" + text("SELECT CAST(id AS TEXT) FROM pages WHERE slug = 'b'"));
  auto deleted = run([](Connection& c) { return delete_page_row(c, "b"); });
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM links WHERE dst_slug = 'b' AND dst_page IS NULL"), "3");
  EXPECT_EQ(*run([](Connection& c) { return delete_page_row(c, "b"); }), 0);
}

TEST_F(PageRows, AFailedStepLeavesThePreviousRowsAsTheyWere) {
  PageIndexInput before = page("p", "old text");
  before.tags = {"old"};
  ASSERT_TRUE(index(before));
  ASSERT_TRUE(exec("CREATE TEMP TRIGGER refuse_tag BEFORE INSERT ON tags WHEN NEW.tag = 'boom' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  PageIndexInput after = page("p", "new text");
  after.title = "New";
  after.tags = {"boom"};
  auto failed = index(after);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "sqlite call: Error(\"refused\")");
  EXPECT_EQ(text("SELECT title || '|' || (SELECT group_concat(body) FROM content_chunks) || '|' || "
                 "(SELECT group_concat(tag) FROM tags) FROM pages"),
            "T|old text|old");
}

TEST_F(PageRows, PagesIndexedTogetherAreOneTransactionInTheirOrder) {
  PageIndexInput a = page("a", "first");
  a.links = {{"b", {}, {}}};
  PageIndexInput b = page("b", "second");
  b.links = {{"a", {}, {}}};
  b.tags = {"x"};
  PageIndexInput refused = page("c", "third");
  refused.tags = {"boom"};
  ASSERT_TRUE(exec("CREATE TEMP TRIGGER refuse_tag BEFORE INSERT ON tags WHEN NEW.tag = 'boom' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  std::vector<PageIndexInput> all{a, b, refused};
  auto failed = run([all](Connection& c) { return index_pages_rows(c, all); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "sqlite call: Error(\"refused\")");
  EXPECT_EQ(text("SELECT CAST((SELECT count(*) FROM pages) + (SELECT count(*) FROM links) + (SELECT count(*) FROM tags) "
                 "+ (SELECT count(*) FROM content_chunks) AS TEXT)"),
            "0")
      << "the pages before the failing one are rolled back with it";

  std::vector<PageIndexInput> two{a, b};
  auto ids = run([two](Connection& c) { return index_pages_rows(c, two); });
  ASSERT_TRUE(ids) << ids.error().what();
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ(text("SELECT CAST(id AS TEXT) FROM pages WHERE slug = 'a'"), std::to_string((*ids)[0]));
  EXPECT_EQ(text("SELECT CAST(id AS TEXT) FROM pages WHERE slug = 'b'"), std::to_string((*ids)[1]));
  // As one page after the other: the second page's link finds the first, the first's link is not resolved yet.
  EXPECT_EQ(text("SELECT group_concat(dst_slug || ':' || coalesce(dst_page, 'null'), ' ') FROM (SELECT * FROM links "
                 "ORDER BY id)"),
            "b:null a:" + std::to_string((*ids)[0]));
  EXPECT_EQ(text("SELECT group_concat(body, '|') FROM (SELECT body FROM content_chunks ORDER BY id)"), "first|second");
  // Again, each page unchanged: same ids, same chunks, the first page's link found now.
  auto again = run([two](Connection& c) { return index_pages_rows(c, two); });
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ids);
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM links WHERE dst_page IS NULL"), "0");
}

TEST_F(PageRows, WritesStoppedForAQuitLeaveThePagesRowsAsTheyWere) {
  PageIndexInput old = page("hub", "old text");
  old.links = {{"x", {}, {}}};
  old.tags = {"t"};
  ASSERT_TRUE(index(old));
  PageIndexInput changed = page("hub", "new text");
  changed.title = "New";
  for (int i = 0; i < 3000; ++i) changed.links.push_back({"n" + std::to_string(i), {}, {}});
  std::stop_source quit;
  quit.request_stop();
  // The page row is updated and its old chunks are gone before the first look at the stop.
  auto stopped = run([changed, stop = quit.get_token()](Connection& c) { return index_page_rows(c, changed, stop); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), "stopped");
  EXPECT_EQ(text("SELECT title || '|' || (SELECT group_concat(body) FROM content_chunks) || '|' || "
                 "(SELECT group_concat(dst_slug) FROM links) || '|' || (SELECT group_concat(tag) FROM tags) FROM pages"),
            "T|old text|x|t");
  ASSERT_TRUE(index(changed)) << "indexed whole the next time";
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM links"), "3000");
}

// A page written over several calls shows no file time until its last links are in, so one cut short
// is indexed again by the next scan; done, its rows are those of one call.
TEST_F(PageRows, APageWrittenInSlicesHasItsFileTimeOnlyOnceItsLinksAreAllIn) {
  PageIndexInput old = page("hub", "old text");
  old.links = {{"stale", {}, {}}};
  old.file_mtime = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(index(old));
  PageIndexInput changed = page("hub", "new text");
  changed.tags = {"t"};
  changed.file_mtime = "2026-02-01T00:00:00+00:00";
  for (int i = 0; i < 5; ++i) changed.links.push_back({"n" + std::to_string(i), {}, {}});
  changed.links.push_back({"hub", "a", "b"});
  const std::string rows = "SELECT coalesce(file_mtime, 'none') || '|' || coalesce((SELECT group_concat(body) FROM content_chunks), '') || '|' || "
                           "coalesce((SELECT group_concat(dst_slug || ':' || coalesce(dst_page, '-'), ',') FROM "
                           "(SELECT * FROM links ORDER BY rowid)), '') || '|' || (SELECT group_concat(tag) FROM tags) FROM pages";

  auto begun = run([changed](Connection& c) { return begin_page_rows(c, changed); });
  ASSERT_TRUE(begun) << begun.error().what();
  EXPECT_EQ(text(rows), "none|||t");
  EXPECT_EQ(begun->chunks, std::vector<std::string>{"new text"});
  const std::int64_t* id = &begun->id;
  ASSERT_TRUE(run([&](Connection& c) { return add_page_chunks(c, *id, 0, begun->chunks); }));
  const std::span<const WikiLink> links(changed.links);
  ASSERT_TRUE(run([&](Connection& c) { return add_page_links(c, *id, links.first(3)); }));
  std::stop_source quit;
  quit.request_stop();
  auto stopped = run([&, stop = quit.get_token()](Connection& c) { return add_page_links(c, *id, links.subspan(3), stop); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), "stopped");
  EXPECT_EQ(text(rows), "none|new text|n0:-,n1:-,n2:-|t") << "a quit mid-way leaves the page without its time";

  ASSERT_TRUE(run([&](Connection& c) { return add_page_links(c, *id, links.subspan(3)); }));
  ASSERT_TRUE(run([&](Connection& c) { return finish_page_rows(c, *id, changed.file_mtime); }));
  const std::string sliced = text(rows);
  EXPECT_EQ(sliced, "2026-02-01T00:00:00+00:00|new text|n0:-,n1:-,n2:-,n3:-,n4:-,hub:" + std::to_string(*id) + "|t");
  ASSERT_TRUE(index(changed));
  EXPECT_EQ(text(rows), sliced) << "the same rows as one call writes";
  auto again = run([changed](Connection& c) { return begin_page_rows(c, changed); });
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->chunks.empty()) << "unchanged chunks are kept, with their vectors";
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM content_chunks"), "1");
}

}  // namespace page_rows_test
}  // namespace tavrin::database::vault
