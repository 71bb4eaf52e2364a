// Preparation of a stored attachment: its place and size, the format its bytes show against what was
// declared, and what the workers make of it, with every refusal one of the nine sentences.
#include <gtest/gtest.h>

#include <fstream>

#include "chat/attachment_media.hpp"
#include "chat/attachment_preparation.hpp"
#include "chat/attachments.hpp"
#include "chat/test_media_fixtures.hpp"
#include "platform/account_context.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::chat {
namespace {

namespace fs = std::filesystem;
using Kind = PreparationErrorKind;
using test::fixture;

class AttachmentPreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The account is set once per process; whichever test set it first, its profile is the one used.
    (void)platform::set_account_context("preparation-account");
    auto folder = thread_attachments_dir("thread-1");
    ASSERT_TRUE(folder);
    folder_ = *folder;
    fs::create_directories(folder_);
  }
  // Stores `bytes` as the attachment and prepares it as declared.
  Prepared<PreparedAttachment> prepare(const std::string& bytes, const std::string& filename,
                                       std::optional<std::string> mime = std::nullopt,
                                       ExpectedKind expected = ExpectedKind::none, const CancelToken& cancel = {}) {
    const fs::path path = folder_ / ("att-" + std::to_string(++count_) + ".bin");
    std::ofstream(path, std::ios::binary) << bytes;
    return prepare_attachment({"thread-1", "att", path.string(), filename, std::move(mime), expected, program_}, cancel);
  }

  size_t frames_on_disk() {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) n += entry.path().extension() == ".jpg";
    return n;
  }

  ::tavrin::test::TempDir home_;
  ::tavrin::test::ScopedEnv data_home_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  fs::path folder_;
  int count_ = 0;
  // Documents and media are parsed by the program's worker modes.
  const fs::path program_ = ::tavrin::test::built_program("Tavrin");
};

TEST_F(AttachmentPreparation, DeclaredFormatsMustAgreeWithTheContent) {
  const std::string pdf = "%PDF-1.4 not really";
  const std::string utf16("\xFF\xFEh\0i\0", 6);
  struct Case {
    std::string name, bytes, filename;
    std::optional<std::string> mime;
    ExpectedKind expected;
    std::optional<std::string> extension;  // detected, or
    Kind error = Kind::unsupported;
  };
  const Case cases[] = {
      {"pdf named txt", pdf, "report.txt", std::nullopt, ExpectedKind::none, std::nullopt, Kind::mismatch},
      {"csv as text/plain", "a,b\n1,2\n", "data.csv", "text/plain", ExpectedKind::none, "csv"},
      {"text without a name or type", "hello", "README", std::nullopt, ExpectedKind::none, std::nullopt, Kind::unsupported},
      {"utf-16 text", utf16, "notes.txt", std::nullopt, ExpectedKind::none, "txt"},
      {"a NUL character", std::string("a\0b", 3), "notes.txt", std::nullopt, ExpectedKind::none, std::nullopt, Kind::unreadable},
      {"m4a named mp4 as a voice note", fixture("tone.m4a"), "voice.mp4", std::nullopt, ExpectedKind::audio, "m4a"},
      {"m4a named mp4 without a kind", fixture("tone.m4a"), "voice.mp4", std::nullopt, ExpectedKind::none, std::nullopt, Kind::unsupported},
      {"ogg without opus", std::string("OggS") + std::string(300, 'x'), "a.ogg", std::nullopt, ExpectedKind::none, std::nullopt, Kind::unsupported},
      {"zip named zip", fixture("hello.docx"), "archive.zip", std::nullopt, ExpectedKind::none, std::nullopt, Kind::unsupported},
      {"image promised as audio", fixture("still.png"), "a.png", std::nullopt, ExpectedKind::audio, std::nullopt, Kind::mismatch},
      {"256-byte name", "x", std::string(252, 'n') + ".txt", std::nullopt, ExpectedKind::none, std::nullopt, Kind::mismatch},
      {"control character in the name", "x", "a\x85.txt", std::nullopt, ExpectedKind::none, std::nullopt, Kind::mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = prepare(c.bytes, c.filename, c.mime, c.expected);
    if (c.extension) {
      ASSERT_TRUE(prepared) << prepared.error().message;
      EXPECT_EQ(prepared->extension, *c.extension);
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error(), preparation_error(c.error));
    }
  }
  EXPECT_TRUE(prepare("x", std::string(251, 'n') + ".txt")) << "255 bytes are accepted";
}

TEST_F(AttachmentPreparation, ExtractsTextFramesAndAudio) {
  auto docx = prepare(fixture("hello.docx"), "notes.docx");
  ASSERT_TRUE(docx) << docx.error().message;
  EXPECT_EQ(docx->extracted_text, "Hello world");
  EXPECT_EQ(docx->kind, 1);
  EXPECT_EQ(docx->mime_type, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");

  auto png = prepare(fixture("still.png"), "a.png", "image/png");
  ASSERT_TRUE(png) << png.error().message;
  EXPECT_EQ(png->kind, 0);
  ASSERT_EQ(png->image_paths.size(), 1u);
  EXPECT_EQ(png->image_paths[0].filename(), "att-" + std::to_string(count_) + ".bin");
  EXPECT_TRUE(png->derivative_paths.empty());
  EXPECT_EQ(png->sha256.size(), 64u);

  auto gif = prepare(fixture("anim.gif"), "a.gif");
  ASSERT_TRUE(gif) << gif.error().message;
  EXPECT_EQ(gif->kind, 4);
  EXPECT_EQ(gif->derivative_paths.size(), 4u);
  EXPECT_EQ(gif->image_paths, gif->derivative_paths);
  for (const fs::path& frame : gif->derivative_paths) EXPECT_TRUE(fs::exists(frame)) << frame;

  auto voice = prepare(fixture("voice.ogg"), "voice.opus", "audio/ogg", ExpectedKind::audio);
  ASSERT_TRUE(voice) << voice.error().message;
  EXPECT_EQ(voice->kind, 2);
  ASSERT_TRUE(voice->audio_wav);
  EXPECT_EQ(std::string(voice->audio_wav->begin(), voice->audio_wav->begin() + 4), "RIFF");

  auto truncated = prepare(fixture("anim.gif").substr(0, 900), "a.gif");
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), preparation_error(Kind::unreadable));
}

TEST_F(AttachmentPreparation, PdfTextComesFromTheWorkerAndBlankTextIsNone) {
  auto report = prepare(test::one_page_pdf("Quarterly figures"), "report.pdf", "application/pdf");
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->extension, "pdf");
  EXPECT_EQ(report->kind, 1);
  ASSERT_TRUE(report->extracted_text);
  EXPECT_NE(report->extracted_text->find("Quarterly figures"), std::string::npos) << *report->extracted_text;
  EXPECT_TRUE(report->image_paths.empty());

  // A page without text: the worker's layout is only white space, which is no text at all.
  auto blank = prepare(test::one_page_pdf(""), "blank.pdf");
  ASSERT_TRUE(blank) << blank.error().message;
  EXPECT_FALSE(blank->extracted_text);

  auto broken = prepare("%PDF-1.4 nothing else", "broken.pdf");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), preparation_error(Kind::unreadable));
}

TEST_F(AttachmentPreparation, SizeStorageAndCancellation) {
  EXPECT_TRUE(prepare(std::string(10'485'760, 'a'), "big.txt"));
  EXPECT_EQ(prepare(std::string(10'485'761, 'a'), "big.txt").error(), preparation_error(Kind::too_large));

  // A link inside the folder that leads outside it.
  const fs::path outside = home_.path() / "outside.txt";
  std::ofstream(outside) << "secret";
  fs::create_symlink(outside, folder_ / "link.txt");
  auto linked = prepare_attachment({"thread-1", "att", (folder_ / "link.txt").string(), "a.txt", std::nullopt, {}, {}}, {});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, Kind::outside_storage) << "judged by where the link leads";
  auto elsewhere = prepare_attachment({"thread-1", "att", outside.string(), "a.txt", std::nullopt, {}, {}}, {});
  EXPECT_EQ(elsewhere.error(), preparation_error(Kind::outside_storage));
  auto missing = prepare_attachment({"thread-1", "att", (folder_ / "gone.txt").string(), "a.txt", std::nullopt, {}, {}}, {});
  EXPECT_EQ(missing.error(), preparation_error(Kind::unavailable));

  CancelToken cancelled;
  cancelled.cancel();
  const size_t before = frames_on_disk();
  EXPECT_EQ(prepare(fixture("anim.gif"), "a.gif", std::nullopt, ExpectedKind::none, cancelled).error(),
            preparation_error(Kind::cancelled));
  EXPECT_EQ(frames_on_disk(), before);
}

TEST(PreparationErrors, WorkerTextsAreClassifiedByTheirWords) {
  const std::pair<std::string, Kind> cases[] = {
      {"Media format is unsupported", Kind::unsupported},
      {"Office worker protocol version is unsupported", Kind::unsupported},
      {"Media exceeds processing limits", Kind::over_limits},
      {"Attachment archive is too large to preview", Kind::over_limits},
      {"Attachment archive has too many entries to preview", Kind::over_limits},
      {"Media extraction timed out", Kind::over_limits},
      {"Media worker exceeded the memory limit", Kind::over_limits},
      {"Media could not be decoded", Kind::unreadable},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(classify_worker_error(text).kind, kind) << text;
}

}  // namespace
}  // namespace tavrin::chat
