// The composer's attachment commands as the interface reaches them: files saved from raw requests,
// read back under the read policy, their text extracted by the workers, and the thread folder removed.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/command_app.hpp"
#include "chat/attachment_media.hpp"
#include "chat/attachments.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "database/connection.hpp"
#include "database/engine/engine.hpp"
#include "support/run_program.hpp"

namespace tavrin::app::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string b64(const std::string& bytes) {
  return base64_encode(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string fixture(const std::string& name) {
  const char* source = std::getenv("TAVRIN_SOURCE_DIR");
  const fs::path root = source ? fs::path(source) : fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
  std::ifstream in(root / "tests" / "chat" / "fixtures" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

json bytes_array(const std::string& bytes) {
  json array = json::array();
  for (unsigned char c : bytes) array.push_back(c);
  return array;
}

class AttachmentCommands : public testing_support::CommandApp {
 protected:
  void SetUp() override {
    (void)random_bytes(1);
    auto engine_ready = database::engine::initialize_engine();
    ASSERT_TRUE(engine_ready) << engine_ready.error().what();
    // Documents are parsed by the program's worker modes, which this test program has not.
    start_app("attachment-commands", [](platform::framework::AppBuilder& builder) {
      builder.manage(std::make_shared<chat::WorkerProgram>(::tavrin::test::built_program("Tavrin")));
    });
    auto kept = keep_app_database();
    ASSERT_TRUE(kept) << kept.error().what();
    db_ = *kept;
  }

  void exec(const std::string& sql) {
    auto done = db_->connection().call_blocking([&](database::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << done.error().what();
  }

  testing_support::CommandAnswer save(const json& headers, const std::optional<std::string>& body) {
    json request = {{"headers", headers}};
    if (body) request["body"] = b64(*body);
    return call("save_attachment", {{"__request", request}});
  }

  std::optional<database::app::AppDatabase> db_;
};

TEST_F(AttachmentCommands, SavedFilesReadBackAndGoWithTheirThreadFolder) {
  auto saved = save({{"thread-id", "chat/42:x"}, {"id", "a1b2"}, {"filename", "Report.PDF"}}, std::string("%PDF-1.4 body"));
  ASSERT_TRUE(saved.first) << saved.second.dump();
  const fs::path path = saved.second.get<std::string>();
  EXPECT_EQ(path.filename(), "a1b2.PDF");
  EXPECT_EQ(path.parent_path().parent_path().filename(), "chat_42_x");
  // The same name again replaces the file.
  ASSERT_TRUE(save({{"thread-id", "chat/42:x"}, {"id", "a1b2"}, {"filename", "other.PDF"}}, std::string("%PDF-2")).first);

  auto read = call("read_file", {{"path", path.string()}});
  ASSERT_TRUE(read.first) << read.second.dump();
  EXPECT_EQ(read.second.at("__raw"), b64("%PDF-2"));

  EXPECT_EQ(call("delete_thread_attachments", {{"threadId", "chat/42:x"}}), testing_support::CommandAnswer(true, nullptr));
  EXPECT_FALSE(fs::exists(path.parent_path().parent_path()));
  EXPECT_EQ(call("delete_thread_attachments", {{"threadId", "never-saved"}}), testing_support::CommandAnswer(true, nullptr));
}

TEST_F(AttachmentCommands, AFolderTwoChatsShareStaysUntilTheLastOfThemGoes) {
  // "a:b" and "a/b" both keep their files in chats/a_b.
  auto upsert = [&](const std::string& id) {
    return call("chat_upsert_thread", {{"id", id}, {"agentId", "default"}, {"title", id}, {"createdAt", 1},
                                       {"lastMessageAt", 2}, {"pinned", false}, {"model", nullptr}});
  };
  ASSERT_TRUE(upsert("a:b").first);
  ASSERT_TRUE(upsert("a/b").first);
  auto saved = save({{"thread-id", "a/b"}, {"id", "kept"}, {"filename", "notes.txt"}}, std::string("the other chat's"));
  ASSERT_TRUE(saved.first) << saved.second.dump();
  const fs::path path = saved.second.get<std::string>();

  EXPECT_EQ(call("delete_thread_attachments", {{"threadId", "a:b"}}), testing_support::CommandAnswer(true, nullptr));
  EXPECT_TRUE(fs::exists(path)) << "a/b's attachment is still its own";

  ASSERT_TRUE(call("chat_delete_thread", {{"threadId", "a/b"}}).first);
  EXPECT_EQ(call("delete_thread_attachments", {{"threadId", "a:b"}}), testing_support::CommandAnswer(true, nullptr));
  EXPECT_FALSE(fs::exists(path.parent_path().parent_path())) << "the last chat of the folder takes it along";
}

TEST_F(AttachmentCommands, AChatsFolderThatIsALinkIsNotFollowed) {
  auto saved = save({{"thread-id", "t1"}, {"id", "a"}, {"filename", "notes.txt"}}, std::string("kept"));
  ASSERT_TRUE(saved.first) << saved.second.dump();
  const fs::path chats = fs::path(saved.second.get<std::string>()).parent_path().parent_path().parent_path();
  const fs::path elsewhere = chats.parent_path() / "elsewhere";
  fs::rename(chats, elsewhere);
  fs::create_directory_symlink(elsewhere, chats);

  EXPECT_FALSE(call("delete_thread_attachments", {{"threadId", "t1"}}).first);
  EXPECT_TRUE(fs::exists(elsewhere / "t1" / "attachments" / "a.txt"));
}

TEST_F(AttachmentCommands, ASaveWritesNothingThroughALinkedFolder) {
  auto first = save({{"thread-id", "t1"}, {"id", "a"}, {"filename", "notes.txt"}}, std::string("first"));
  ASSERT_TRUE(first.first) << first.second.dump();
  const fs::path attachments = fs::path(first.second.get<std::string>()).parent_path();
  const fs::path elsewhere = attachments.parent_path().parent_path().parent_path() / "elsewhere";
  for (const fs::path& linked : {attachments.parent_path().parent_path(), attachments.parent_path(), attachments}) {
    fs::remove_all(elsewhere);
    fs::rename(linked, elsewhere);
    fs::create_directory_symlink(elsewhere, linked);
    auto refused = save({{"thread-id", "t1"}, {"id", "b"}, {"filename", "notes.txt"}}, std::string("leaked"));
    EXPECT_EQ(refused, testing_support::CommandAnswer(false, "Attachment not saved: a folder on the way to " +
                                                                 attachments.string() +
                                                                 " is a symbolic link, which is not followed; "
                                                                 "replace it with a real folder and try again"))
        << linked;
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(elsewhere)) {
      if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(files, std::vector<std::string>{"a.txt"}) << "nothing new behind " << linked;
    fs::remove(linked);
    fs::rename(elsewhere, linked);
  }
  // A save over an earlier file leaves the new content alone in the folder, no temporary file beside it.
  ASSERT_TRUE(save({{"thread-id", "t1"}, {"id", "a"}, {"filename", "again.txt"}}, std::string("second")).first);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(attachments)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
}

TEST_F(AttachmentCommands, RefusalsNameTheirCause) {
  const json ok = {{"thread-id", "t"}, {"id", "a"}, {"filename", "f.txt"}};
  struct Case {
    std::string name;
    json headers;
    std::optional<std::string> body;
    std::string error;
  };
  const Case cases[] = {
      {"no thread id", {{"id", "a"}, {"filename", "f"}}, "x", "save_attachment: missing or invalid 'thread-id' header"},
      {"no id", {{"Thread-Id", "t"}, {"filename", "f"}}, "x", "save_attachment: missing or invalid 'id' header"},
      {"non-ASCII file name", {{"thread-id", "t"}, {"id", "a"}, {"filename", "caf\xC3\xA9.txt"}}, "x",
       "save_attachment: missing or invalid 'filename' header"},
      {"a JSON body", ok, std::nullopt, "save_attachment: expected a raw attachment body"},
      {"one byte over the limit", ok, std::string(10'485'761, 'x'), "Attachment exceeds the 10 MiB file limit"},
      {"a reserved device name", {{"thread-id", "t"}, {"id", "CON"}, {"filename", "f.txt"}}, "x",
       "path contains a reserved device name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(save(c.headers, c.body), testing_support::CommandAnswer(false, c.error)) << c.name;
  }
  auto folder = chat::thread_attachments_dir("t");
  ASSERT_TRUE(folder);
  EXPECT_FALSE(fs::exists(*folder / "a.txt"));
  EXPECT_TRUE(save(ok, std::string(10'485'760, 'x')).first) << "exactly the limit is saved";

  EXPECT_EQ(call("read_file", {{"path", "relative/a.txt"}}),
            testing_support::CommandAnswer(false, "read_file: path must be absolute"));
}

TEST_F(AttachmentCommands, AFailedOwnershipCheckIsReportedAsTheDatabaseCallThatFailed) {
  auto saved = save({{"thread-id", "t1"}, {"id", "a"}, {"filename", "notes.txt"}}, std::string("kept"));
  ASSERT_TRUE(saved.first) << saved.second.dump();
  exec("ALTER TABLE channel_conversations RENAME TO channel_conversations_gone");
  const auto refused_save = save({{"thread-id", "t1"}, {"id", "b"}, {"filename", "notes.txt"}}, std::string("x"));
  const auto refused_delete = call("delete_thread_attachments", {{"threadId", "t1"}});
  exec("ALTER TABLE channel_conversations_gone RENAME TO channel_conversations");
  for (const auto& refused : {refused_save, refused_delete}) {
    ASSERT_FALSE(refused.first);
    const std::string text = refused.second.get<std::string>();
    EXPECT_EQ(text.rfind("app sqlite call: ", 0), 0u) << text;
    EXPECT_NE(text.find("no such table: channel_conversations"), std::string::npos) << text;
  }
  EXPECT_TRUE(fs::exists(saved.second.get<std::string>())) << "nothing is removed after a failed check";
}

TEST_F(AttachmentCommands, ExtractsOfficeTextAndAnswersNullForOtherFiles) {
  const std::string docx = fixture("hello.docx");
  EXPECT_EQ(call("extract_attachment_text", {{"filename", "Hello.DOCX"}, {"bytes", bytes_array(docx)}}),
            testing_support::CommandAnswer(true, "Hello world"));
  for (const char* name : {"archive.docx.zip", "docx", "notes.txt", "broken.pdf"}) {
    EXPECT_EQ(call("extract_attachment_text", {{"filename", name}, {"bytes", bytes_array(docx)}}),
              testing_support::CommandAnswer(true, nullptr))
        << name;
  }
  EXPECT_EQ(call("extract_attachment_text", {{"filename", "a.pptx"}, {"bytes", bytes_array("not a zip")}}),
            testing_support::CommandAnswer(false, "Office document could not be parsed"));
}

}  // namespace
}  // namespace tavrin::app::commands
