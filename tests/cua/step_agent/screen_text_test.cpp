#include <gtest/gtest.h>

#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <string>
#include <vector>

#include "cua/computer/fake_desktop.hpp"
#include "cua/computer/window_text_source.hpp"
#include "cua/step_agent/screen_text.hpp"

namespace tavrin::cua::step_agent {
namespace {

constexpr const char* kHeader = "On-screen text — pass an (x, y) to click_at to click that spot:\n";

TEST(ScreenListing, RowsBeforeColumnsAndRoundedPoints) {
  // y 100 and 104 fall into rows 8 and 9: the row decides, not x.
  EXPECT_EQ(render_screen_listing({{"later", 5, 104}, {"first", 900, 100}, {"same row", 10.5, 99}}),
            std::string(kHeader) + "(11, 99) \"same row\"\n(900, 100) \"first\"\n(5, 104) \"later\"\n");
  EXPECT_EQ(render_page_text({{"a", 0.5, 0.25}}, 1000, 800), std::string(kHeader) + "(500, 200) \"a\"\n");
  EXPECT_EQ(render_page_text({}, 1000, 800), kHeader);
}

TEST(ScreenListing, AtMostTwoHundredLines) {
  std::vector<OcrLine> lines;
  for (int i = 0; i < 250; ++i) lines.push_back({"l" + std::to_string(i), 0, double(i) * 12});
  const std::string listing = render_screen_listing(lines);
  EXPECT_NE(listing.find("\"l199\""), std::string::npos);
  EXPECT_EQ(listing.find("\"l200\""), std::string::npos);
}

std::string png(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 200);
  std::string out;
  stbi_write_png_to_func([](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  }, &out, width, height, 3, pixels.data(), width * 3);
  return out;
}

// The size of the image the bytes decode to; (0, 0) when they do not.
std::pair<int, int> decoded_size(const std::string& bytes) {
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), &width, &height,
                             &channels)) {
    return {0, 0};
  }
  return {width, height};
}

TEST(ScreenListing, APageScreenshotIsEnlargedWithinFourThousandPoints) {
  const std::string small = png(30, 20);
  const std::string enlarged = upscale_image(small, 2);
  EXPECT_EQ(decoded_size(enlarged), (std::pair{60, 40}));
  EXPECT_TRUE(enlarged.starts_with("\xFF\xD8")) << "a JPEG";
  // Unchanged: a side past 4000, no enlargement asked, bytes that are no image.
  const std::string wide = png(2001, 10);
  EXPECT_EQ(upscale_image(wide, 2), wide);
  EXPECT_EQ(upscale_image(small, 1), small);
  EXPECT_EQ(upscale_image("not an image", 2), "not an image");
}

TEST(ScreenListing, AWindowCaptureIsEncodedOnlyWhenItsPixelsCoverIt) {
  const struct {
    std::size_t bytes;
    bool encoded;
  } cases[] = {{0, false}, {399, false}, {400, true}, {480, true}};
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> pixels(c.bytes, 90);
    const std::optional<std::string> jpeg = rgba_to_jpeg(10, 10, pixels);
    EXPECT_EQ(jpeg.has_value(), c.encoded) << c.bytes << " bytes";
    if (jpeg) {
      EXPECT_EQ(decoded_size(*jpeg), (std::pair{10, 10})) << c.bytes << " bytes";
    }
  }
  EXPECT_FALSE(rgba_to_jpeg(0xFFFFFFFF, 0xFFFFFFFF, std::vector<std::uint8_t>(64, 0))) << "a size past 64 bits";
}

TEST(ScreenListing, AWindowsLinesAreTrimmedAndPlacedOnTheScreen) {
  auto desktop = std::make_shared<computer::testing::FakeDesktop>();
  desktop->add_window(3, 30, "Calendar", "March - Calendar", {300, 0, 1000, 1000});
  computer::DesktopContext context;
  context.desktop = desktop;
  std::vector<std::string> read;
  const ocr::ScreenTextRecognizer recognize = [&read](std::string_view bytes) {
    read.emplace_back(bytes.substr(0, 2));
    return std::vector<ocr::RecognizedLine>{{"first", 0.5, 0.09, 0.2, 0.02},
                                            {"later", 0, 0.104, 0.01, 0},
                                            {" \t ", 0.2, 0.2, 0.1, 0.1},
                                            {"  padded ", 0.0105, 0.099, 0, 0}};
  };
  EXPECT_EQ(read_window_text(context, "march", recognize),
            (std::pair{std::string(kHeader) + "(311, 99) \"padded\"\n(900, 100) \"first\"\n(305, 104) \"later\"\n", true}));
  EXPECT_EQ(read, std::vector<std::string>{"\xFF\xD8"}) << "the window's capture, as a JPEG";

  const ocr::ScreenTextRecognizer nothing = [](std::string_view) { return std::vector<ocr::RecognizedLine>{}; };
  const std::pair<std::string, bool> no_text{"OCR found no text in the 'Calendar' window.", false};
  EXPECT_EQ(read_window_text(context, "Calendar", nothing), no_text);
  EXPECT_EQ(read_window_text(context, "Calendar", {}), no_text) << "no recogniser reads nothing";
  EXPECT_EQ(read_window_text(context, "Mail", recognize),
            (std::pair<std::string, bool>{"Could not capture the 'Mail' window to read the screen.", false}));
}

// A recorded step names the program it typed into, while its window goes by the desktop entry's name:
// the window is found by its process when neither its name nor its title holds the program's.
TEST(ScreenListing, AWindowIsFoundByItsProgramWhenItsEntryNameDiffers) {
  auto desktop = std::make_shared<computer::testing::FakeDesktop>();
  desktop->add_process(50, "gnome-calculator");
  desktop->add_window(5, 50, "Calculator", "Calculator", {100, 50, 200, 300});
  desktop->add_process(51, "gnome-terminal-server");
  desktop->add_window(6, 51, "Terminal", "~", {0, 0, 100, 100}).program.terminal = true;
  computer::DesktopContext context;
  context.desktop = desktop;
  const ocr::ScreenTextRecognizer recognize = [](std::string_view) {
    return std::vector<ocr::RecognizedLine>{{"7", 0.5, 0.5, 0, 0}};
  };
  EXPECT_EQ(read_window_text(context, "gnome-calculator", recognize),
            (std::pair{std::string(kHeader) + "(200, 200) \"7\"\n", true}));
  EXPECT_EQ(read_window_text(context, "/usr/bin/gnome-calculator", recognize).second, true);
  EXPECT_FALSE(read_window_text(context, "gnome-terminal-server", recognize).second) << "still protected";

  computer::DesktopWindowSource source(context);
  const std::optional<ocr::OcrImage> image = source.capture_app_window_image("gnome-calculator");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 200);
  EXPECT_FALSE(source.capture_app_window_image("gnome-terminal-server"));
}

// Windows whose title holds the application's name but that belong to a terminal, a terminal program or
// this program are passed over: their text never reaches the model.
TEST(ScreenListing, AProtectedWindowIsNeverRead) {
  auto desktop = std::make_shared<computer::testing::FakeDesktop>();
  desktop->add_window(1, 10, "xterm", "vim calendar.txt", {0, 0, 100, 100});
  desktop->add_window(2, 20, "Notes", "calendar notes", {0, 0, 100, 100}).program.terminal = true;
  desktop->add_window(3, desktop->own, "Tavrin", "Replaying calendar", {0, 0, 100, 100});
  computer::DesktopContext context;
  context.desktop = desktop;
  std::size_t reads = 0;
  const ocr::ScreenTextRecognizer recognize = [&reads](std::string_view) {
    ++reads;
    return std::vector<ocr::RecognizedLine>{{"secret", 0.5, 0.5, 0, 0}};
  };
  EXPECT_EQ(read_window_text(context, "calendar", recognize),
            (std::pair<std::string, bool>{"Could not capture the 'calendar' window to read the screen.", false}));
  EXPECT_EQ(read_window_text(context, "xterm", recognize).second, false) << "not even by its own name";
  EXPECT_EQ(reads, 0u);

  // read_text's window capture passes over the same windows.
  computer::DesktopWindowSource source(context);
  EXPECT_FALSE(source.capture_app_window_image("calendar"));
  EXPECT_FALSE(source.capture_app_window_image("xterm"));

  desktop->add_window(4, 40, "Evolution", "Calendar - Evolution", {0, 0, 100, 100});
  EXPECT_EQ(read_window_text(context, "calendar", recognize),
            (std::pair{std::string(kHeader) + "(50, 50) \"secret\"\n", true}));
  const std::optional<ocr::OcrImage> image = source.capture_app_window_image("calendar");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 100);
}

TEST(ScreenListing, AProtectedProgramsWindowIsNeverRead) {
  auto desktop = std::make_shared<computer::testing::FakeDesktop>();
  desktop->add_process(40, "keepassxc");
  desktop->add_window(4, 40, "KeePassXC", "mail.kdbx - KeePassXC");
  desktop->add_process(41, "vault");
  desktop->add_window(6, 41, "Vault", "Vault").program.categories = {"Security"};
  computer::DesktopContext context;
  context.desktop = desktop;
  int recognised = 0;
  const ocr::ScreenTextRecognizer recognize = [&recognised](std::string_view) {
    ++recognised;
    return std::vector<ocr::RecognizedLine>{{"secret", 0.5, 0.5, 0.1, 0.1}};
  };
  EXPECT_EQ(read_window_text(context, "mail", recognize),
            (std::pair<std::string, bool>{"Could not capture the 'mail' window to read the screen.", false}));
  EXPECT_FALSE(read_window_text(context, "vault", recognize).second);
  EXPECT_EQ(recognised, 0);
}

}  // namespace
}  // namespace tavrin::cua::step_agent
