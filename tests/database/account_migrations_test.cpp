// Stored absolute paths follow an account's data when it moves: the path rule on its own, then the
// rewrite across the account's databases, each in its own transaction.
#include "database/account_migrations.hpp"

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/app/app_records_fixture.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/vault/account_paths.hpp"

namespace tavrin::database {
namespace {

namespace fs = std::filesystem;
using vault::AccountPathMove;
using vault::rewrite_account_path;

TEST(RewriteAccountPath, ReRootsPathsUnderAnOldLocationOnce) {
  const std::vector<AccountPathMove> moves = {
      {"/home/u/.tavrin", "/data/profiles/u"},
      {"/home/u/.tavrin/chats", "/data/profiles/u/chats"},
      {"/home/u/.tavrin/memory", "/vaults/u"},  // listed after the shorter location that also holds it
      {"/legacy", "/data/one"},
      {"/legacy", "/data/two"},  // same old location: the later move wins
      {"C:\\Users\\u\\Tavrin", "D:\\Profiles\\u"},
  };
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/home/u/.tavrin/runs/a.log", "/data/profiles/u/runs/a.log"},
      {"/home/u/.tavrin/chats/t1/x.md", "/data/profiles/u/chats/t1/x.md"},
      {"/home/u/.tavrin/memory/default/x.md", "/vaults/u/default/x.md"},  // the longest old location wins
      {"/home/u/.tavrin", "/data/profiles/u"},
      {"//home///u/./.tavrin/a", "/data/profiles/u/a"},
      {"/legacy/f", "/data/two/f"},
      {"c:/users/u/Tavrin/x", std::nullopt},  // only the drive letter ignores case
      {"c:/Users/u/Tavrin/x/y.txt", "D:\\Profiles\\u\\x\\y.txt"},
      {"C:\\Users\\u\\Tavrin", "D:\\Profiles\\u"},
      {"C:\\Users\\u\\Tavrinx\\a", std::nullopt},
      {"C:\\Users\\u\\Tavrin\\..\\other", std::nullopt},
      {"Users\\u\\Tavrin\\a", std::nullopt},
      {"file:///home/u/.tavrin/a%20b.png", "file:///data/profiles/u/a%20b.png"},
      {"FILE://localhost/home/u/.tavrin/a", "file:///data/profiles/u/a"},
      {"file:///C:/Users/u/Tavrin/doc.pdf", "file:///D:/Profiles/u/doc.pdf"},
      {"file://server/home/u/.tavrin/a", std::nullopt},  // a UNC path on another host
      {"file://home/u/.tavrin/a", std::nullopt},  // another host, though its name is the old location's first folder
      {"file:///home/u/.tavrin/%zz", std::nullopt},
      {"https://example.com/home/u/.tavrin/a", std::nullopt},
      {"/data/profiles/u/a", std::nullopt},  // already under a new location
      {"/home/u/.tavrin/../etc/passwd", std::nullopt},
      {"home/u/.tavrin/a", std::nullopt},  // relative
      {"artifacts/t1/index.html", std::nullopt},
      {"/home/u/.tavrinx/a", std::nullopt},  // components, not characters
      // A backslash in a name here is a character: the file stays the one it names.
      {"/home/u/.tavrin\\x", std::nullopt},
      {"/home/u/.tavrin/notes\\draft.md", "/data/profiles/u/notes\\draft.md"},
      {"file:///home/u/.tavrin/a%5Cb", "file:///data/profiles/u/a%5Cb"},
      {"file:///home/u/.tavrin\\a", "file:///data/profiles/u/a"},  // a URL's own backslash is a slash
      {"\\home\\u\\.tavrin\\a", std::nullopt},
      {"/elsewhere/a", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rewrite_account_path(c.text, moves), c.expected) << c.text;
  }
}

TEST(RewriteAccountPath, JsonDocumentsChangeOnlyTheirStringValues) {
  const std::vector<AccountPathMove> moves = {{"/old", "/new"}};
  auto doc = nlohmann::json::parse(R"({"/old/key":"/old/a","n":1,"list":["/old/b",{"p":"file:///old/c"},null,true]})");
  EXPECT_TRUE(vault::rewrite_paths_in_json(doc, moves));
  EXPECT_EQ(doc.dump(), R"({"/old/key":"/new/a","list":["/new/b",{"p":"file:///new/c"},null,true],"n":1})");
  EXPECT_FALSE(vault::rewrite_paths_in_json(doc, moves));
}

class RewriteAccountPathsTest : public testing::StorageTest {
 protected:
  fs::path root() const { return data_root() / "profiles" / "acct"; }

  // An unencrypted database at `relative` with the given schema and rows.
  void plain(const std::string& relative, const std::string& sql) {
    fs::create_directories((root() / relative).parent_path());
    auto conn = Connection::open(root() / relative);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec(sql)) << sql;
  }
  std::string read(const std::string& relative, const std::string& sql) {
    auto conn = Connection::open(root() / relative, SQLITE_OPEN_READONLY);
    if (!conn) return "error";
    return testing::first_value(*conn, sql);
  }
};

TEST_F(RewriteAccountPathsTest, AnAccountWithoutDatabasesAndAnEmptyMoveListChangeNothing) {
  EXPECT_TRUE(rewrite_account_paths(root(), {{"/old", "/new"}}));
  plain("codex/state_5.sqlite", "CREATE TABLE threads (rollout_path TEXT, cwd TEXT); INSERT INTO threads VALUES ('/old/r', '/old');");
  EXPECT_TRUE(rewrite_account_paths(root(), {}));
  EXPECT_EQ(read("codex/state_5.sqlite", "SELECT rollout_path || cwd FROM threads"), "/old/r/old");
}

TEST_F(RewriteAccountPathsTest, EveryKnownColumnOfEveryDatabaseFollowsTheMove) {
  const std::string old_root = "/home/u/.tavrin";
  const std::string new_root = root().string();
  {
    auto db = run_current_thread(app::open_app_database_connection(root() / "data" / "app.sqlite"));
    ASSERT_TRUE(db) << db.error().what();
    auto seeded = db->connection().call_blocking([&](Connection& c) {
      return c.exec("INSERT INTO threads (id, agent_id, title, created_at, last_message_at, workspace_path) VALUES "
                    "('t1','default','',1,1,'" + old_root + "/work'), ('t2','default','',1,1,NULL);"
                    "INSERT INTO artifact_versions (thread_id, artifact_id, source, kind, title, rel_path, commit_sha, "
                    "created_at) VALUES ('t1','a','model','html','', 'chats/t1/artifacts/a.html','x',1);"
                    "INSERT INTO thread_messages (thread_id, messages_json) VALUES ('t1', '[{\"z\":1,\"a\":\"" +
                    old_root + "/img.png\"}]'), ('t2', 'not json " + old_root + "');");
    });
    ASSERT_TRUE(seeded) << seeded.error().what();
    ASSERT_TRUE(db->connection().close());
  }
  plain("codex/state_5.sqlite", "CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT);"
                                "INSERT INTO threads VALUES ('x', '" + old_root + "/codex/r.jsonl', 'file://" + old_root + "');");
  plain("timeline/data/.db/timeline.sqlite",
        "CREATE TABLE frames (snapshot_path TEXT, document_path TEXT); CREATE TABLE audio_chunks (file_path TEXT);"
        "INSERT INTO frames VALUES ('" + old_root + "/f.png', NULL); INSERT INTO audio_chunks VALUES ('/elsewhere/a.opus');");

  const std::vector<AccountPathMove> moves = {{old_root, new_root}};
  for (int pass = 0; pass < 2; ++pass) {  // the second pass finds nothing left to change
    SCOPED_TRACE(pass);
    ASSERT_TRUE(rewrite_account_paths(root(), moves));
    auto db = run_current_thread(app::open_app_database_connection(root() / "data" / "app.sqlite"));
    ASSERT_TRUE(db);
    auto app_value = [&](const std::string& sql) {
      return *db->connection().call_blocking([&](Connection& c) -> Result<std::string> { return testing::first_value(c, sql); });
    };
    EXPECT_EQ(app_value("SELECT workspace_path FROM threads WHERE id='t1'"), new_root + "/work");
    EXPECT_EQ(app_value("SELECT rel_path FROM artifact_versions"), "chats/t1/artifacts/a.html");
    EXPECT_EQ(app_value("SELECT messages_json FROM thread_messages WHERE thread_id='t1'"),
              "[{\"a\":\"" + new_root + "/img.png\",\"z\":1}]");
    EXPECT_EQ(app_value("SELECT messages_json FROM thread_messages WHERE thread_id='t2'"), "not json " + old_root);
    ASSERT_TRUE(db->connection().close());
    EXPECT_EQ(read("codex/state_5.sqlite", "SELECT rollout_path FROM threads"), new_root + "/codex/r.jsonl");
    EXPECT_EQ(read("codex/state_5.sqlite", "SELECT cwd FROM threads"), "file://" + new_root);
    EXPECT_EQ(read("timeline/data/.db/timeline.sqlite", "SELECT snapshot_path FROM frames"), new_root + "/f.png");
    EXPECT_EQ(read("timeline/data/.db/timeline.sqlite", "SELECT file_path FROM audio_chunks"), "/elsewhere/a.opus");
  }
}

TEST_F(RewriteAccountPathsTest, AFailingDatabaseStopsTheRewriteAndKeepsWhatWasDoneBefore) {
  plain("codex/state_5.sqlite", "CREATE TABLE threads (rollout_path TEXT); INSERT INTO threads VALUES ('/old/r');");
  plain("timeline/data/.db/timeline.sqlite",
        "CREATE TABLE frames (snapshot_path TEXT); INSERT INTO frames VALUES ('/old/a'); INSERT INTO frames VALUES (x'2f6f6c64');");
  plain("timeline/data/.db/recall.sqlite", "CREATE TABLE frames (snapshot_path TEXT); INSERT INTO frames VALUES ('/old/b');");

  Status rewritten = rewrite_account_paths(root(), {{"/old", "/new"}});
  ASSERT_FALSE(rewritten);
  EXPECT_TRUE(rewritten.error().what().starts_with("Could not update file paths in " +
                                                   (root() / "timeline/data/.db/timeline.sqlite").string() + ": "))
      << rewritten.error().what();
  EXPECT_EQ(read("codex/state_5.sqlite", "SELECT rollout_path FROM threads"), "/new/r");
  EXPECT_EQ(read("timeline/data/.db/timeline.sqlite", "SELECT snapshot_path FROM frames WHERE rowid=1"), "/old/a");
  EXPECT_EQ(read("timeline/data/.db/recall.sqlite", "SELECT snapshot_path FROM frames"), "/old/b");
}

TEST_F(RewriteAccountPathsTest, AnUnexaminableDatabaseFileStopsTheRewriteWithTheSystemError) {
  fs::create_directories(root() / "data");
  fs::create_symlink("app.sqlite", root() / "data" / "app.sqlite");  // a link to itself: stat fails with ELOOP
  plain("codex/state_5.sqlite", "CREATE TABLE threads (rollout_path TEXT); INSERT INTO threads VALUES ('/old/r');");

  Status rewritten = rewrite_account_paths(root(), {{"/old", "/new"}});
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(rewritten.error().what(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read("codex/state_5.sqlite", "SELECT rollout_path FROM threads"), "/old/r");
}

TEST_F(RewriteAccountPathsTest, AMessagePathThatCannotBeWrittenAsJsonFailsItsDatabaseUnchanged) {
  plain("data/app.sqlite", "CREATE TABLE thread_messages (thread_id TEXT, messages_json TEXT);"
                           "INSERT INTO thread_messages VALUES ('t1', '[\"/old/a.png\"]');");

  Status rewritten = rewrite_account_paths(root(), {{"/old", "/n\xe9w"}});  // a Latin-1 folder name
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(rewritten.error().what(), "Could not update file paths in " + (root() / "data/app.sqlite").string() +
                                          ": A rewritten path in a stored chat message is not valid UTF-8");
  EXPECT_EQ(read("data/app.sqlite", "SELECT messages_json FROM thread_messages"), "[\"/old/a.png\"]");
}

// Leaves a statement unfinalized on every connection opened while registered, so that the connection's first
// close fails as busy; the statement goes at the second close (the destructor's), which then succeeds.
struct UnfinalizedUntilSecondClose {
  sqlite3_stmt* statement = nullptr;
  int closes = 0;

  static int on_trace(unsigned, void* context, void*, void*) {
    auto* self = static_cast<UnfinalizedUntilSecondClose*>(context);
    if (++self->closes == 2) {
      sqlite3_finalize(self->statement);
      delete self;
    }
    return 0;
  }
  static int on_open(sqlite3* db, char**, const sqlite3_api_routines*) {
    auto* self = new UnfinalizedUntilSecondClose;
    if (sqlite3_prepare_v2(db, "SELECT 1", -1, &self->statement, nullptr) != SQLITE_OK) {
      delete self;
      return SQLITE_ERROR;
    }
    return sqlite3_trace_v2(db, SQLITE_TRACE_CLOSE, &on_trace, self);
  }
};

TEST_F(RewriteAccountPathsTest, AFailedCloseAfterTheCommitIsNoFailedRewrite) {
  plain("codex/state_5.sqlite", "CREATE TABLE threads (rollout_path TEXT); INSERT INTO threads VALUES ('/old/r');");

  using Entry = void (*)();
  auto entry = reinterpret_cast<Entry>(&UnfinalizedUntilSecondClose::on_open);
  ASSERT_EQ(sqlite3_auto_extension(entry), SQLITE_OK);
  Status rewritten = rewrite_account_paths(root(), {{"/old", "/new"}});
  sqlite3_cancel_auto_extension(entry);

  EXPECT_TRUE(rewritten) << rewritten.error().what();
  EXPECT_EQ(read("codex/state_5.sqlite", "SELECT rollout_path FROM threads"), "/new/r");
}

}  // namespace
}  // namespace tavrin::database
