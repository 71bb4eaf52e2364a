// The attachment folder of a channel conversation's thread: stored names turned into checked absolute
// paths, stored files checked against their digests, cleared attachments' files deleted and unnamed
// files swept.
#include "channels/conversations/media.hpp"

#include <fcntl.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channel_store_fixture.hpp"
#include "chat/attachments.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "database/storage/storage_path.hpp"
#include "platform/account_context.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::channels {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ChannelMedia : public testing::ChannelStoreTest {
 protected:
  void SetUp() override {
    ChannelStoreTest::SetUp();
    (void)platform::set_account_context("records");  // once per process
  }
  fs::path folder(const std::string& thread = "thread-1") {
    auto path = chat::thread_attachments_dir(thread);
    EXPECT_TRUE(path) << path.error().what();
    fs::create_directories(*path);
    return fs::canonical(*path);
  }
  fs::path write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string digest(const std::string& bytes) { return sha256_hex(byte_view(bytes)); }
  std::string resolved(const json& value) {
    auto path = resolve_saved_attachment_path("thread-1", value);
    return path ? path->get<std::string>() : path.error().message();
  }
};

TEST_F(ChannelMedia, StoredNamesResolveOnlyInsideTheThreadFolder) {
  const fs::path root = folder();
  write(root / "a.bin", "a");
  const fs::path outside = write(folder("other") / "o.bin", "o");
  fs::create_symlink(outside, root / "link.bin");
  fs::create_directory(root / "sub");

  EXPECT_EQ(resolved("a.bin"), (root / "a.bin").string());
  EXPECT_EQ(resolved("../other/o.bin"), "Invalid saved attachment path.");
  EXPECT_EQ(resolved(5), "Invalid attachment path");
  EXPECT_EQ(resolved("gone.bin"), "The saved attachment is missing. Send it again in this conversation.");
  EXPECT_EQ(resolved("sub"), "The saved attachment is missing. Send it again in this conversation.");
  EXPECT_EQ(resolved("link.bin"), "The attachment is outside this conversation.");
  EXPECT_EQ(attachment_storage_path("thread-1", "a/../../x").error().message(), "Invalid saved attachment path.");

  json message = {{"parts",
                   {{{"type", "text"}, {"text", "hi"}},
                    {{"type", "data-channel-attachment"},
                     {"data", {{"status", "ready"}, {"path", "a.bin"}, {"imagePaths", {"a.bin"}}, {"extractedText", "t"}}}},
                    {{"type", "data-channel-attachment"},
                     {"data", {{"status", "ready"}, {"path", "a.bin"}, {"previewPath", "gone.jpg"}, {"extractedText", "t"}}}},
                    {{"type", "data-channel-attachment"}, {"data", {{"status", "pending"}, {"path", "a.bin"}, {"extractedText", "t"}}}},
                    // A prepared document without a preview stores it as null: there is nothing to resolve.
                    {{"type", "data-channel-attachment"},
                     {"data", {{"status", "ready"}, {"path", "a.bin"}, {"previewPath", nullptr}, {"extractedText", "t"}}}}}}};
  localize_attachment_paths("thread-1", message);
  EXPECT_EQ(message["parts"][1]["data"],
            json({{"status", "ready"}, {"path", (root / "a.bin").string()}, {"imagePaths", {(root / "a.bin").string()}},
                  {"extractedText", "t"}}));
  EXPECT_EQ(message["parts"][2]["data"],
            json({{"status", "failed"}, {"error", "The saved attachment is missing. Send it again in this conversation."}}));
  EXPECT_EQ(message["parts"][3]["data"], json({{"status", "pending"}, {"extractedText", "t"}}));
  EXPECT_EQ(message["parts"][4]["data"], json({{"status", "ready"},
                                               {"path", (root / "a.bin").string()},
                                               {"previewPath", nullptr},
                                               {"extractedText", "t"}}));
}

// The folders above the profile are the user's own: a name that is ordinary on Linux (a Windows device
// name, a colon, a trailing dot) must not make every saved attachment unreadable.
TEST_F(ChannelMedia, AnOpenFileIsNamedByItsAbsolutePathWhateverLinuxNamesItsFoldersCarry) {
  const fs::path root = folder();
  struct Case {
    fs::path relative;
    std::optional<std::string> error;  // none: the file's own absolute path
  };
  const Case cases[] = {
      {fs::path("aux") / "Data: 2026." / "a.bin", std::nullopt},
      {fs::path("con ") / "x?y" / "b.bin", std::nullopt},
      {fs::path("line\nbreak") / "c.bin", std::string(database::storage::kNonportableFilename)},
  };
  for (const Case& c : cases) {
    const fs::path path = root / c.relative;
    fs::create_directories(path.parent_path());
    write(path, "x");
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd) << path;
    Result<std::string> named = system_opener_path(fd.get());
    if (c.error) {
      ASSERT_FALSE(named) << path;
      EXPECT_EQ(named.error().message(), *c.error);
    } else {
      ASSERT_TRUE(named) << path << ": " << named.error().what();
      EXPECT_EQ(*named, path.string());
    }
  }
}

TEST_F(ChannelMedia, StoredFilesAreCheckedAgainstTheirDigests) {
  const fs::path root = folder();
  write(root / "a.bin", "first");
  write(root / "b.jpg", "second");
  write(root / "big.bin", std::string(10'485'761, 'x'));
  fs::create_symlink(write(folder("other") / "o.bin", "o"), root / "link.bin");
  const json good = {{"a.bin", digest("first")}, {"b.jpg", digest("second")}};
  EXPECT_TRUE(verify_saved_attachment_files(root, good));

  json seven = json::object();
  for (int i = 0; i < 7; ++i) seven["f" + std::to_string(i)] = digest("x");
  struct Case {
    json hashes;
    std::string error;
  };
  const Case cases[] = {
      {json::object(), "Saved attachment integrity evidence is missing. Send the file again."},
      {seven, "Saved attachment integrity evidence is missing. Send the file again."},
      {{{"a.bin", digest("firsT")}}, "A saved attachment changed after it was received. Send it again."},
      {{{"../x", digest("x")}}, "Invalid saved attachment path"},
      {{{"gone.bin", digest("x")}}, "A saved attachment is unavailable. Send it again."},
      {{{"link.bin", digest("o")}}, "The attachment is outside this conversation."},
      {{{"big.bin", digest("x")}}, "A saved attachment exceeds its size limit."},
  };
  for (const Case& c : cases) {
    Status checked = verify_saved_attachment_files(root, c.hashes);
    ASSERT_FALSE(checked) << c.hashes.dump();
    EXPECT_EQ(checked.error().message(), c.error) << c.hashes.dump();
  }
  EXPECT_EQ(verify_saved_attachment_files(root / "missing", good).error().message(), "Attachment storage is unavailable");
}

// A conversation with one attachment whose prepared document names `names`.
class ChannelMediaRows : public ChannelMedia {
 protected:
  // Answers the conversation's thread id.
  std::string conversation_with_files(const std::string& chat_id, const std::string& status, const json& document) {
    RemoteMessage message = text_message(chat_id + "-m", "look");
    message.attachments.push_back(file(chat_id + "-f"));
    auto admitted = admit(std::move(message), testing::kNow, chat(chat_id));
    EXPECT_TRUE(admitted) << admitted.error().what();
    const std::string conversation = value("SELECT id FROM channel_conversations WHERE external_id='" + chat_id + "'");
    exec("UPDATE channel_attachments SET status='" + status + "',prepared_json='" + document.dump() +
         "' WHERE turn_id IN (SELECT id FROM channel_turns WHERE conversation_id='" + conversation + "')");
    return value("SELECT thread_id FROM channel_conversations WHERE id='" + conversation + "'");
  }
  std::string attachment_of(const std::string& chat_id) {
    return value("SELECT a.id FROM channel_attachments a JOIN channel_turns t ON t.id=a.turn_id JOIN "
                 "channel_conversations c ON c.id=t.conversation_id WHERE c.external_id='" + chat_id + "'");
  }
};

TEST_F(ChannelMediaRows, ClearedFilesAreDeletedAndTheirRowsReset) {
  const std::string thread = conversation_with_files("chat-1", "cleared", {{"path", "a.bin"}});
  const fs::path root = folder(thread);
  write(root / "a.bin", "a");
  write(root / "keep.bin", "k");
  const std::string id = value("SELECT id FROM channel_attachments");
  const std::vector<ClearedAttachment> entries = {{id, thread, {"a.bin", "already-gone.jpg"}}};
  Status removed = run_current_thread(remove_cleared_attachment_files(db(), entries));
  ASSERT_TRUE(removed) << removed.error().what();
  EXPECT_FALSE(fs::exists(root / "a.bin"));
  EXPECT_TRUE(fs::exists(root / "keep.bin"));
  EXPECT_EQ(value("SELECT COALESCE(prepared_json,'none')||'|'||stored_bytes||'|'||source_json FROM channel_attachments"),
            "none|0|{}");
  // Running it again is safe; a bad name stops it before the row.
  EXPECT_TRUE(run_current_thread(remove_cleared_attachment_files(db(), entries)));
  EXPECT_EQ(run_current_thread(remove_cleared_attachment_files(db(), {{id, thread, {"../x"}}})).error().message(),
            "Invalid saved attachment path.");

  // A thread whose attachment folder is gone altogether has nothing left to delete: its row is reset.
  const std::string other = conversation_with_files("chat-2", "cleared", {{"path", "b.bin"}});
  ASSERT_FALSE(fs::exists(*chat::thread_attachments_dir(other)));
  const std::string other_id =
      value("SELECT a.id FROM channel_attachments a JOIN channel_turns t ON t.id=a.turn_id JOIN channel_conversations c "
            "ON c.id=t.conversation_id WHERE c.thread_id='" + other + "'");
  EXPECT_EQ(run_current_thread(remove_cleared_attachment_files(db(), {{other_id, other, {"../x"}}})).error().message(),
            "Invalid saved attachment path.");
  Status reset = run_current_thread(remove_cleared_attachment_files(db(), {{other_id, other, {"b.bin"}}}));
  ASSERT_TRUE(reset) << reset.error().what();
  EXPECT_EQ(value("SELECT COALESCE(prepared_json,'none')||'|'||stored_bytes FROM channel_attachments WHERE id='" +
                  other_id + "'"),
            "none|0");
}

TEST_F(ChannelMediaRows, AClearedFileReplacedByALinkIsRemovedAsTheLink) {
  const std::string thread = conversation_with_files("chat-1", "cleared", {{"path", "a.bin"}});
  const fs::path root = folder(thread);
  const fs::path outside = write(folder("other") / "o.bin", "o");
  fs::create_directory(outside.parent_path() / "d");
  fs::create_symlink(root / "nothing", root / "dangling.bin");
  fs::create_symlink(outside, root / "escaping.bin");
  fs::create_symlink(outside.parent_path() / "d", root / "escaping-folder.bin");
  // A folder on the way that is a link is still refused: only the last name is taken as a link.
  fs::create_directory_symlink(outside.parent_path(), root / "up");
  const std::string id = value("SELECT id FROM channel_attachments");
  EXPECT_EQ(run_current_thread(remove_cleared_attachment_files(db(), {{id, thread, {"up/o.bin"}}})).error().message(),
            "Invalid saved attachment path.");
  EXPECT_TRUE(fs::exists(outside));
  Status removed = run_current_thread(
      remove_cleared_attachment_files(db(), {{id, thread, {"dangling.bin", "escaping.bin", "escaping-folder.bin"}}}));
  ASSERT_TRUE(removed) << removed.error().what();
  for (const char* name : {"dangling.bin", "escaping.bin", "escaping-folder.bin"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / name))) << name;
  }
  EXPECT_EQ(*read_file(outside), "o");
  EXPECT_TRUE(fs::is_directory(outside.parent_path() / "d"));
  EXPECT_EQ(value("SELECT COALESCE(prepared_json,'none')||'|'||stored_bytes FROM channel_attachments"), "none|0");
}

TEST_F(ChannelMediaRows, TheSweepKeepsWhatAnyDocumentOfTheFolderNames) {
  const std::string thread = conversation_with_files(
      "chat-1", "ready", {{"path", "a.bin"}, {"imagePaths", {"a-0.jpg"}}, {"derivativePaths", {"a-1.jpg"}}});
  // A second conversation whose thread id differs only where the folder name replaces characters: both
  // keep their files in one folder.
  const std::string twin = conversation_with_files("chat-2", "failed", {{"path", "b.bin"}});
  auto move_to_thread = [&](const std::string& from, const std::string& to) {
    exec("INSERT INTO threads (id,agent_id,title,model_json,created_at,last_message_at,pinned,content_revision) "
         "SELECT '" + to + "',agent_id,title,model_json,created_at,last_message_at,pinned,content_revision "
         "FROM threads WHERE id='" + from + "'");
    exec("UPDATE channel_conversations SET thread_id='" + to + "' WHERE thread_id='" + from + "'");
  };
  move_to_thread(thread, "shared_1");
  move_to_thread(twin, "shared:1");
  const fs::path root = folder("shared_1");
  ASSERT_EQ(root, folder("shared:1"));
  const std::string first = attachment_of("chat-1");
  const std::string second = attachment_of("chat-2");
  // What the preparation leaves unnamed: a staged download, a committed file it then renamed, a frame.
  for (const std::string& name : {std::string("a.bin"), std::string("a-0.jpg"), std::string("a-1.jpg"),
                                  std::string("b.bin"), first + ".part", second + ".bin", second + "-0f3a-1.jpg"}) {
    write(root / name, name);
  }
  fs::create_directory(root / "sub");
  fs::create_directory(root / (first + ".d"));
  fs::create_symlink(root / "a.bin", root / (first + "-stray"));
  const std::string empty = conversation_with_files("chat-3", "ready", {{"path", "c.bin"}});  // no folder at all

  Status swept = run_current_thread(cleanup_attachment_storage(db()));
  ASSERT_TRUE(swept) << swept.error().what();
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"a.bin", "a-0.jpg", "a-1.jpg", "b.bin", "sub", first + ".d"}));
  EXPECT_FALSE(fs::exists(*chat::thread_attachments_dir(empty)));
}

// A conversation's folder also holds files its preparation never wrote: a WhatsApp self-chat adopts the
// thread an older build kept, with that thread's files, and a desktop chat whose id maps to the same
// folder saves its attachments there. The sweep leaves them all.
TEST_F(ChannelMediaRows, TheSweepLeavesFilesItsPreparationDidNotWrite) {
  const std::string adopted = "chan-whatsapp-555@s.whatsapp.net";
  const fs::path root = folder(adopted);
  ASSERT_EQ(root, folder("chan-whatsapp-555_s_whatsapp_net"));  // a desktop chat sharing the folder
  const std::vector<std::string> theirs = {"9c1d7e.jpg", "d7.pdf", "d7-1b2c-0.jpg", "notes.bin", "draft.part",
                                           "thread", "chan-whatsapp-555"};
  for (const std::string& name : theirs) write(root / name, name);
  fs::create_symlink(root / "d7.pdf", root / "d7-link");

  RemoteMessage message = text_message("self-m", "look");
  message.attachments = {file("self-f0"), file("self-f1")};
  database::app::ChannelConversationIdentity self = chat("555@s.whatsapp.net");
  self.platform = "whatsapp";
  self.thread_id = adopted;
  self.is_self_chat = true;
  auto admitted = admit(std::move(message), testing::kNow, self);
  ASSERT_TRUE(admitted) << admitted.error().what();
  ASSERT_EQ(value("SELECT thread_id FROM channel_conversations"), adopted);
  const std::string ready = value("SELECT id FROM channel_attachments WHERE ordinal=0");
  const std::string cleared = value("SELECT id FROM channel_attachments WHERE ordinal=1");
  const json document = {{"path", ready + ".jpg"}, {"imagePaths", {ready + "-5e6f-0.jpg"}},
                         {"derivativePaths", {ready + "-5e6f-0.jpg"}}};
  exec("UPDATE channel_attachments SET status='ready',prepared_json='" + document.dump() + "' WHERE id='" + ready + "'");
  exec("UPDATE channel_attachments SET status='cleared',prepared_json=NULL WHERE id='" + cleared + "'");
  const std::vector<std::string> kept = {ready + ".jpg", ready + "-5e6f-0.jpg"};
  const std::vector<std::string> leftovers = {ready + ".part", ready + ".bin", ready + "-5e6f-1.jpg",
                                              cleared + ".bin", cleared + ".png"};
  for (const std::string& name : kept) write(root / name, name);
  for (const std::string& name : leftovers) write(root / name, name);

  Status swept = run_current_thread(cleanup_attachment_storage(db()));
  ASSERT_TRUE(swept) << swept.error().what();
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) left.insert(entry.path().filename().string());
  std::set<std::string> expected(theirs.begin(), theirs.end());
  expected.insert(kept.begin(), kept.end());
  expected.insert("d7-link");
  EXPECT_EQ(left, expected);
}

// A thread or attachment folder that is a link is not swept: the sweep would delete what it leads to.
TEST_F(ChannelMediaRows, TheSweepDoesNotFollowALinkedFolder) {
  test::TempDir outside("tavrin-sweep-outside");
  write(outside.path() / "letter.txt", "keep me");
  fs::create_directories(outside.path() / "attachments");
  write(outside.path() / "attachments" / "note.txt", "keep me too");
  const std::string thread = conversation_with_files("chat-1", "ready", {{"path", "a.bin"}});
  const fs::path attachments = *chat::thread_attachments_dir(thread);
  // The attachment folder itself a link, then the thread's folder above it.
  for (const fs::path& link : {attachments, attachments.parent_path()}) {
    SCOPED_TRACE(link.string());
    fs::remove(link);  // the empty thread folder the first round left
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside.path(), link);
    Status swept = run_current_thread(cleanup_attachment_storage(db()));
    ASSERT_FALSE(swept);
    EXPECT_EQ(swept.error().message(), "Attachment storage cleanup failed.");
    EXPECT_TRUE(fs::exists(outside.path() / "letter.txt"));
    EXPECT_TRUE(fs::exists(outside.path() / "attachments" / "note.txt"));
    fs::remove(link);
  }
  // The chats folder above them all a link, to a folder laid out as the program lays out its own.
  const fs::path chats = attachments.parent_path().parent_path();
  const fs::path lookalike = outside.path() / "chats";
  fs::create_directories(lookalike / attachments.parent_path().filename() / "attachments");
  write(lookalike / attachments.parent_path().filename() / "attachments" / "note.txt", "keep me as well");
  fs::remove_all(chats);
  fs::create_directory_symlink(lookalike, chats);
  Status swept = run_current_thread(cleanup_attachment_storage(db()));
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().message(), "Attachment storage cleanup failed.");
  EXPECT_TRUE(fs::exists(lookalike / attachments.parent_path().filename() / "attachments" / "note.txt"));
  fs::remove(chats);
}

}  // namespace
}  // namespace tavrin::channels
