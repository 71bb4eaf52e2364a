// Channel attachments: the two records read as the channel subsystems write them, and the preparation
// run from download to prepared record, driven through a fake transport and fake services.
#include <gtest/gtest.h>

#include <fstream>

#include "chat/attachment_media.hpp"
#include "chat/attachments.hpp"
#include "chat/channel_attachments.hpp"
#include "chat/test_media_fixtures.hpp"
#include "platform/account_context.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::chat {
namespace {

namespace fs = std::filesystem;
using test::fixture;

TEST(ChannelAttachmentRecords, ReadAsTheChannelsWriteThem) {
  struct Case {
    std::string text;
    std::optional<std::string> error;  // a part of the failure text
  };
  const Case remote[] = {
      {R"({"providerFileId":"f","filename":"a.png","kind":"image","source":{"x":1}})", std::nullopt},
      {R"({"providerFileId":"f","filename":"a.ogg","kind":"voice","source":null,"caption":"hi"})", std::nullopt},
      {R"(["f","a.png",null,12,"image",{}])", std::nullopt},
      {R"({"providerFileId":"f","filename":"a.png","kind":"image"})", "missing field `source`"},
      {R"({"providerFileId":"f","filename":"a.mp4","kind":"video","source":1})", "unknown variant `video`"},
      {R"({"providerFileId":"f","providerFileId":"g","filename":"a","kind":"image","source":1})", "duplicate"},
      {R"({"providerFileId":5,"filename":"a","kind":"image","source":1})", "invalid type"},
  };
  for (const Case& c : remote) {
    auto parsed = parse_remote_attachment(c.text);
    if (!c.error) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().what();
      continue;
    }
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().what().find(*c.error), std::string::npos) << parsed.error().what();
  }
  auto minimal = parse_remote_attachment(remote[0].text);
  EXPECT_FALSE(minimal->mime_type);
  EXPECT_FALSE(minimal->declared_size);
  EXPECT_EQ(parse_remote_attachment(remote[2].text)->declared_size, 12u);
  EXPECT_EQ(parse_remote_attachment(remote[1].text)->kind, AttachmentKind::voice);

  auto saved = parse_channel_attachment(R"({"filename":"a","kind":"image","status":"ready"})");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->path);
  EXPECT_TRUE(saved->image_paths.empty());
  EXPECT_FALSE(saved->extracted_text);
  EXPECT_FALSE(parse_channel_attachment(R"({"filename":"a","kind":"image","status":"ready","imagePaths":"x"})"));
}

// Serves one file's bytes and counts what it was asked.
class FakeTransport : public AttachmentFetchTransport {
 public:
  explicit FakeTransport(std::string bytes) : bytes_(std::move(bytes)) {}
  Task<SenderCheck> sender_allowed(const nlohmann::json& /*source*/) override { co_return check; }
  Task<std::optional<std::pair<int, std::string>>> fetch_attachment(const nlohmann::json& /*source*/,
                                                                    const AttachmentPreparationJob& /*job*/,
                                                                    const fs::path& staging, uint64_t limit,
                                                                    CancelToken /*cancel*/) override {
    ++fetches;
    // The download stops once it is past the limit.
    std::ofstream(staging, std::ios::binary) << bytes_.substr(0, static_cast<size_t>(limit + 1));
    co_return std::nullopt;
  }
  SenderCheck check;
  int fetches = 0;

 private:
  std::string bytes_;
};

class ChannelPreparationRun : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)platform::set_account_context("preparation-account");
    services_.worker_program = ::tavrin::test::built_program("Tavrin");
    services_.turn_status = [this](std::string) -> Task<Result<std::optional<std::string>>> { co_return status_; };
    services_.transcribe_prepared_audio = [this](Bytes) -> Task<PreparedTranscript> { co_return transcript_; };
  }
  ChannelPreparation run(const std::string& bytes, const std::string& filename, AttachmentKind kind,
                         std::optional<uint64_t> declared = std::nullopt, uint64_t budget = 0) {
    transport_ = std::make_shared<FakeTransport>(bytes);
    AttachmentPreparationJob job;
    job.turn_id = "turn";
    job.attachment_id = "att" + std::to_string(++count_);
    job.thread_id = "channel-thread";
    job.filename = filename;
    job.declared_size = declared;
    job.kind = kind;
    job.retry_budget = budget;
    job.transport = transport_;
    created_ = job.created_files;
    return run_current_thread(download_and_prepare_attachment(std::move(job), services_));
  }

  ::tavrin::test::TempDir home_;
  ::tavrin::test::ScopedEnv data_home_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  ChannelAttachmentServices services_;
  std::optional<std::string> status_ = "queued";
  PreparedTranscript transcript_ = std::optional<std::string>();
  std::shared_ptr<FakeTransport> transport_;
  std::shared_ptr<std::vector<fs::path>> created_;
  int count_ = 0;
};

TEST_F(ChannelPreparationRun, StopsBeforeDownloadingWhenItMust) {
  status_ = "running";
  EXPECT_EQ(run("x", "a.txt", AttachmentKind::document).error().code, 5);
  EXPECT_EQ(transport_->fetches, 0);
  status_ = "queued";
  EXPECT_EQ(run("x", "a.txt", AttachmentKind::document, 10'485'761).error(), (ChannelPreparationOutcome{4, ""}));
  EXPECT_EQ(transport_->fetches, 0);
  EXPECT_EQ(run("x", "a.txt", AttachmentKind::document, std::nullopt, 300'000).error(),
            (ChannelPreparationOutcome{3, "Attachment preparation exhausted its retry budget. Send it again."}));
  EXPECT_EQ(run("x", "a.bin", AttachmentKind::unsupported).error(),
            (ChannelPreparationOutcome{3, "This attachment format isn't supported."}));
  EXPECT_EQ(run(std::string(10'485'761, 'a'), "a.txt", AttachmentKind::document).error(), (ChannelPreparationOutcome{4, ""}))
      << "a download over the limit";
  EXPECT_EQ(transport_->fetches, 1);
  // The caller removes what the attempt left; the run names it.
  auto folder = thread_attachments_dir("channel-thread");
  EXPECT_EQ(created_->front(), *folder / "att5.part");
}

TEST_F(ChannelPreparationRun, NothingIsDownloadedThroughALinkedChatsFolder) {
  const fs::path chats = thread_attachments_dir("channel-thread")->parent_path().parent_path();
  const fs::path elsewhere = home_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(chats.parent_path());
  fs::create_directory_symlink(elsewhere, chats);
  EXPECT_EQ(run("x", "a.txt", AttachmentKind::document).error(),
            (ChannelPreparationOutcome{3, "Attachment storage is unavailable."}));
  EXPECT_EQ(transport_->fetches, 0);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(ChannelPreparationRun, RecordsPathsHashesAndPreviews) {
  auto image = run(fixture("still.png"), "photo.png", AttachmentKind::image);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ((*image)["path"], "att1.png");
  EXPECT_EQ((*image)["previewPath"], "att1.png");
  EXPECT_EQ((*image)["previewMimeType"], "image/png");
  EXPECT_EQ((*image)["kind"], "image");
  EXPECT_EQ((*image)["fileHashes"]["att1.png"], (*image)["sha256"]);
  EXPECT_EQ(image->dump().find("\"derivativePaths\""), 1u) << "keys in sorted order";

  auto gif = run(fixture("anim.gif"), "clip.gif", AttachmentKind::animation);
  ASSERT_TRUE(gif) << gif.error().message;
  EXPECT_EQ((*gif)["kind"], "animation");
  EXPECT_EQ((*gif)["previewMimeType"], "image/jpeg");
  ASSERT_EQ((*gif)["derivativePaths"].size(), 4u);
  EXPECT_EQ((*gif)["fileHashes"].size(), 5u);
  EXPECT_EQ((*gif)["previewPath"], (*gif)["derivativePaths"][0]);

  // Stored as the channel keeps it, the message's ready attachments check out until a frame goes.
  const nlohmann::json message = {
      {"parts",
       {{{"type", "text"}, {"text", "look"}},
        {{"type", "data-channel-attachment"}, {"data", {{"status", "ready"}, {"fileHashes", (*image)["fileHashes"]}}}},
        {{"type", "data-channel-attachment"}, {"data", {{"status", "ready"}, {"fileHashes", (*gif)["fileHashes"]}}}},
        {{"type", "data-channel-attachment"}, {"data", {{"status", "failed"}}}},
        // Parts of another shape are passed over, not a failed check of the whole message.
        {{"type", 7}},
        {{"type", "data-channel-attachment"}, {"data", {{"status", true}}}}}}};
  EXPECT_TRUE(check_ready_channel_attachments("channel-thread", message).empty());
  auto folder = thread_attachments_dir("channel-thread");
  fs::remove(*folder / (*gif)["derivativePaths"][2].get<std::string>());
  EXPECT_EQ(check_ready_channel_attachments("channel-thread", message),
            (std::vector<std::pair<size_t, std::string>>{{2, "A saved attachment is unavailable. Send it again."}}));
  EXPECT_EQ(verify_attachment_file_hashes(*folder, nlohmann::json::object()).error().message(),
            "Saved attachment integrity evidence is missing. Send the file again.");
  EXPECT_EQ(verify_attachment_file_hashes(*folder, {{"../x", "00"}}).error().message(), "Invalid saved attachment path");
}

TEST_F(ChannelPreparationRun, VoiceIsTranscribedWithinTheDeadline) {
  auto silent = run(fixture("voice.ogg"), "voice.ogg", AttachmentKind::voice);
  ASSERT_TRUE(silent) << silent.error().message;
  EXPECT_EQ((*silent)["kind"], "noSpeech");
  EXPECT_TRUE((*silent)["extractedText"].is_null());

  transcript_ = std::optional<std::string>("hello there");
  auto spoken = run(fixture("voice.ogg"), "voice.ogg", AttachmentKind::voice);
  ASSERT_TRUE(spoken);
  EXPECT_EQ((*spoken)["kind"], "audio");
  EXPECT_EQ((*spoken)["extractedText"], "hello there");

  transcript_ = std::unexpected(TranscriptionFailure::unavailable);
  EXPECT_EQ(run(fixture("voice.ogg"), "voice.ogg", AttachmentKind::voice).error(),
            (ChannelPreparationOutcome{3, "Voice transcription is unavailable. Check AI Model settings."}));

  // A transcription still running when the deadline passes.
  services_.deadline = std::chrono::milliseconds(1);
  services_.transcribe_prepared_audio = [](Bytes) -> Task<PreparedTranscript> {
    co_await sleep_for(std::chrono::hours(1));
    co_return std::optional<std::string>();
  };
  EXPECT_EQ(run(fixture("voice.ogg"), "voice.ogg", AttachmentKind::voice).error(),
            (ChannelPreparationOutcome{3, "This attachment exceeds the safe processing limits."}));
}

}  // namespace
}  // namespace tavrin::chat
