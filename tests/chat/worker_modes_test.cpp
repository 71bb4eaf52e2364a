// The Office and media worker modes started as the program starts them (the built executable, an
// empty environment, the launcher's time and memory watch) over small fixtures and hostile files.
#include <gtest/gtest.h>

#include "chat/attachment_media.hpp"
#include "chat/test_media_fixtures.hpp"
#include "support/run_program.hpp"

namespace tavrin::chat {
namespace {

using test::fixture;

std::filesystem::path program() { return ::tavrin::test::built_program("Tavrin"); }

TEST(MediaWorkerMode, EndsEachInputWithItsResultOrItsFailure) {
  const std::string clip = fixture("clip.mp4");
  struct Case {
    std::string name, extension, bytes;
    std::optional<std::string> error;  // nothing: converted
    size_t images = 0;
    bool audio = false;
  };
  const Case cases[] = {
      {"png", "png", fixture("still.png"), std::nullopt},
      {"gif frames", "gif", fixture("anim.gif"), std::nullopt, 4},
      {"mp4 frames", "mp4", clip, std::nullopt, 4},
      {"ogg voice", "ogg", fixture("voice.ogg"), std::nullopt, 0, true},
      {"mp3 tone", "mp3", fixture("tone.mp3"), std::nullopt, 0, true},
      {"wrong extension", "opus", fixture("voice.ogg"), "Media format is unsupported"},
      {"huge gif canvas", "gif", test::gif_header(8'000, 8'000) + ";", "Media exceeds processing limits"},
      {"lying mp4 table", "mp4", test::patch_be32(clip, "stsz", 12, 0xFFFFFFFF), "Media could not be decoded"},
      {"truncated mp4", "mp4", clip.substr(0, clip.size() / 2), "Media could not be decoded"},
      {"mp4 with audio", "mp4", fixture("clip_with_audio.mp4"), "Media format is unsupported"},
      {"chained ogg", "ogg", fixture("voice.ogg") + test::ogg_with_serial(fixture("voice.ogg"), 7), "Media format is unsupported"},
      {"exactly the size limit", "mp3", std::string(10'485'760, '\x55'), "Media could not be decoded"},
      {"over the size limit", "mp3", std::string(10'485'761, '\x55'), "Media input exceeds the size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto converted = convert_media_via_worker(program(), c.extension, c.bytes);
    if (c.error) {
      ASSERT_FALSE(converted);
      EXPECT_EQ(converted.error().what(), *c.error);
      continue;
    }
    ASSERT_TRUE(converted) << converted.error().what();
    EXPECT_EQ(converted->images.size(), c.images);
    EXPECT_EQ(converted->audio_wav.has_value(), c.audio);
  }
}

TEST(MediaWorkerMode, TheLaunchersTimeAndMemoryWatchEndAWorker) {
  platform::WorkerWatchLimits tight;
  tight.peak_memory_bytes = 1;
  auto memory = convert_media_via_worker(program(), "gif", fixture("anim.gif"), tight);
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error().what(), "Media worker exceeded the memory limit");
  platform::WorkerWatchLimits instant;
  instant.time = std::chrono::milliseconds(0);
  auto timed_out = convert_media_via_worker(program(), "gif", fixture("anim.gif"), instant);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().what(), "Media extraction timed out");
}

TEST(MediaWorkerMode, ReadsBackOnlyWellFormedOutput) {
  EXPECT_TRUE(parse_media_output(R"({"images":[]})"));
  EXPECT_TRUE(parse_media_output(R"({"images":["QQ=="],"audio_wav":null,"other":1})"));
  for (const char* bad : {"not json", "{}", R"({"images":"x"})", R"({"images":[1]})", R"({"images":[],"audio_wav":3})"}) {
    auto parsed = parse_media_output(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().what(), "Invalid media worker response");
  }
}

TEST(OfficeWorkerMode, ExtractsTextAndReportsLimitsByTheirTexts) {
  auto docx = extract_office_text(program(), "docx", fixture("hello.docx"));
  ASSERT_TRUE(docx) << docx.error().what();
  EXPECT_EQ(*docx, "Hello world");
  auto big = extract_office_text(program(), "docx", test::zip_of({{"word/document.xml", std::string(2'097'153, ' ')}}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().what(), "Attachment XML entry is too large to preview");
  auto junk = extract_office_text(program(), "pptx", "not a zip");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().what(), "Office document could not be parsed");
}

}  // namespace
}  // namespace tavrin::chat
