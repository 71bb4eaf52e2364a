#include <cairo-pdf.h>
#include <unistd.h>

#include <cairo.h>
#include <sys/stat.h>
#include <malloc.h>
#include <pango/pangocairo.h>
#include <tesseract/baseapi.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "cua/ocr/textnorm.hpp"
#include "cua/ocr/vision.hpp"
#include "platform/known_folders.hpp"
#include "support/fontconfig_leak_suppression.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::cua::ocr {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Black text on white, one pango layout per (x, y, text).
struct Placed {
  int x, y;
  const char* text;
};

OcrImage render(int width, int height, const std::vector<Placed>& texts) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  PangoFontDescription* font = pango_font_description_from_string("Sans 28px");
  for (const auto& t : texts) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, t.text, -1);
    cairo_move_to(cr, t.x, t.y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
  }
  pango_font_description_free(font);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  OcrImage image{width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height)};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (int row = 0; row < height; ++row) std::memcpy(&image.argb[static_cast<std::size_t>(row) * width], data + row * stride, width * 4);
  cairo_surface_destroy(surface);
  return image;
}

void write_png(const OcrImage& image, const fs::path& path) {
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(image.argb.data())), CAIRO_FORMAT_ARGB32, image.width,
      image.height, image.width * 4);
  ASSERT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
}

struct FakeWindows : AppWindowSource {
  bool window = true;
  std::optional<OcrImage> image;
  bool has_window_with_element(std::string_view) override { return window; }
  std::optional<OcrImage> capture_app_window_image(std::string_view) override { return image; }
};

TEST(Ocr, ReadsLinesTopToBottomAndLeftToRight) {
  // The right-hand word sits a little higher than the left one, within one band of the line.
  OcrImage image = render(900, 260, {{520, 28, "Calculator"}, {40, 30, "Hello"}, {40, 150, "Second line here"}});
  auto text = ocr_image_text(image);
  ASSERT_TRUE(text) << text.error().what();
  EXPECT_NE(text->find("Hello"), std::string::npos) << *text;
  auto first = text->find("Calculator");
  auto second = text->find("Second line here");
  ASSERT_NE(first, std::string::npos) << *text;
  ASSERT_NE(second, std::string::npos) << *text;
  EXPECT_LT(text->find("Hello"), first);
  EXPECT_LT(first, second);
  EXPECT_NE(text->find('\n'), std::string::npos);
}

// OpenMP workers beside a reader would spin between the pieces of a page and stay in the process.
TEST(Ocr, RecognisesOnTheReadingThreadAlone) {
  const OcrImage image = render(600, 100, {{20, 30, "Window words"}});
  const auto threads = [] {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
  };
  const std::size_t before = threads();
  EXPECT_TRUE(ocr_image_text(image));
  EXPECT_LE(threads(), before);
  // A thread's first recognition, as a worker pool's thread makes it.
  std::size_t during = 0;
  std::thread reader([&] {
    EXPECT_TRUE(ocr_image_text(image));
    during = threads();
  });
  reader.join();
  EXPECT_LE(during, before + 1);
}

TEST(Ocr, EncodedPicturesGiveLinesBoxedByTheirWords) {
  fs::path png = fs::temp_directory_path() / ("tavrin-ocr-lines-" + std::to_string(::getpid()) + ".png");
  write_png(render(800, 200, {{100, 30, "Boxed words here"}, {300, 130, "Lower"}}), png);
  std::ifstream in(png, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  fs::remove(png);
  auto page = ocr_encoded_image_lines(bytes);
  ASSERT_TRUE(page && *page);
  EXPECT_EQ((*page)->width, 800);
  ASSERT_EQ((*page)->lines.size(), 2u);
  const auto& first = (*page)->lines[0];
  const auto& second = (*page)->lines[1];
  EXPECT_EQ(first.text, "Boxed words here");
  // Each box starts at its first word and spans no more than the text drawn.
  EXPECT_NEAR(first.left, 100, 8);
  EXPECT_NEAR(second.left, 300, 8);
  EXPECT_GT(first.width, 150);
  EXPECT_LT(first.left + first.width, 400);
  EXPECT_LT(first.top + first.height, second.top);
  EXPECT_GT(second.height, 10);
  EXPECT_FALSE(ocr_encoded_image_lines("not a picture"));
}

// Language data installed after a thread's first recognition failed is used by that thread's next one.
TEST(Ocr, AFailedEngineStartIsTriedAgainAtTheNextRecognition) {
  std::string installed;
  {
    const std::vector<std::string> names{"tessedit_init_config_only"};
    const std::vector<std::string> values{"1"};
    tesseract::TessBaseAPI probe;
    ASSERT_EQ(probe.Init(nullptr, "eng", tesseract::OEM_DEFAULT, nullptr, 0, &names, &values, false), 0);
    installed = probe.GetDatapath();
  }
  const fs::path language = fs::path(installed) / "eng.traineddata";
  ASSERT_TRUE(fs::exists(language)) << language;
  const std::string white = std::string("P5\n16 16\n255\n") + std::string(256, '\xff');
  TempDir data;
  ScopedEnv prefix("TESSDATA_PREFIX", data.path().string());
  bool failed_first = false;
  bool read_second = false;
  // A thread of its own: its engine is not started yet.
  std::thread reader([&] {
    auto first = ocr_encoded_image_lines(white);
    failed_first = first && !*first;
    fs::create_symlink(language, data.path() / "eng.traineddata");
    auto second = ocr_encoded_image_lines(white);
    read_second = second && *second;
  });
  reader.join();
  EXPECT_TRUE(failed_first);
  EXPECT_TRUE(read_second);
}

// The heap the program holds: the sanitizer's count when its allocator runs the heap, else glibc's.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
std::size_t heap_in_use() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(OcrLanguageCheck, AnswersTheLanguageOnlyWhenItsDataIsReadable) {
  EXPECT_EQ(ocr_language_check().value_or("failed"), "eng");
  struct Case {
    const char* name;
    std::optional<std::string> file;  // eng.traineddata's bytes; none: no file
  };
  const Case cases[] = {
      {"no language data", std::nullopt},
      {"an empty file", ""},
      {"a file that is no language data", "this is not a tessdata archive"},
      {"an index cut short", std::string("\x18\x00\x00\x00\x00\x00\x00\x00\x40", 9)},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    TempDir data;
    if (each.file) std::ofstream(data.path() / "eng.traineddata", std::ios::binary) << *each.file;
    ScopedEnv prefix("TESSDATA_PREFIX", data.path().string());
    auto checked = ocr_language_check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(computer_use_error_text(checked.error()),
              "agent error: OCR is unavailable: the English language data could not be loaded (install Debian's "
              "tesseract-ocr-eng)");
  }
}

TEST(OcrLanguageCheck, LeavesNoWordListsInTheLibrarysCache) {
  // Tesseract keeps the word lists of every engine started in a process-wide cache, past the engine's
  // end, until asked to drop the unused ones (some 4 MB for English): a check made for each status
  // report must not fill it.
  tesseract::TessBaseAPI::ClearPersistentCache();
  ASSERT_TRUE(ocr_language_check());
  const std::size_t held = heap_in_use();
  tesseract::TessBaseAPI::ClearPersistentCache();
  const std::size_t after = heap_in_use();
  EXPECT_LT(held > after ? held - after : 0, std::size_t{512} << 10);
}

TEST(Ocr, WindowTextFailsWithTheAppNamedInEachMessage) {
  FakeWindows windows;
  windows.window = false;
  struct Case {
    std::function<void()> set_up;
    std::string error;
  };
  auto read = [&] { return read_app_window_text("Mousepad", windows); };
  auto missing = read();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), kAgentErrorCode);
  EXPECT_EQ(computer_use_error_text(missing.error()), "agent error: no visible window for app 'Mousepad' to read");

  windows.window = true;
  EXPECT_EQ(read().error().what(), "could not capture the 'Mousepad' window");

  windows.image = render(300, 120, {});  // nothing but white
  EXPECT_EQ(read().error().what(),
            "OCR found no text in the 'Mousepad' window (Tesseract OCR reads English text only)");

  windows.image = render(600, 100, {{20, 30, "Window words"}});
  auto text = read();
  ASSERT_TRUE(text) << text.error().what();
  EXPECT_NE(text->find("Window words"), std::string::npos) << *text;
}

TEST(TolerantSearch, FindsTypographicVariantsAndMapsBackToTheText) {
  const std::string curly = "He said \xE2\x80\x9Cit\xE2\x80\x99s 3\xE2\x80\x93" "4 days\xE2\x80\x9D today";
  struct Case {
    std::string text, needle;
    std::size_t start;
    std::optional<std::pair<std::size_t, std::size_t>> expected;
  };
  for (const auto& c : std::vector<Case>{
           // Straight quotes and a hyphen find the curly passage, longer in bytes than the needle.
           {curly, "\"it's 3-4 days\"", 0, std::pair{std::size_t{8}, std::size_t{8 + 23}}},
           // An exact match wins even when a variant comes earlier.
           {"it\xE2\x80\x99s or it's", "it's", 0, std::pair{std::size_t{10}, std::size_t{14}}},
           // A no-break space in the needle matches a plain space.
           {"total amount due", "amount\xC2\xA0" "due", 0, std::pair{std::size_t{6}, std::size_t{16}}},
           {"Hello World", "hello", 0, std::nullopt},
           {"abc abc", "abc", 1, std::pair{std::size_t{4}, std::size_t{7}}},
           {"abc", "", 0, std::nullopt},
           {"abc", "c", 3, std::nullopt},
       }) {
    EXPECT_EQ(find_text_tolerant(c.text, c.needle, c.start), c.expected) << c.needle;
  }
  auto found = find_text_tolerant(curly, "\"it's 3-4 days\"", 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(curly.substr(found->first, found->second - found->first),
            "\xE2\x80\x9Cit\xE2\x80\x99s 3\xE2\x80\x93" "4 days\xE2\x80\x9D");
  EXPECT_EQ(normalize_typography("\xE2\x80\x9C\xE2\x88\x92\xE3\x80\x80\xCA\xBC\xC3\xA9"), "\"- '\xC3\xA9");
  // A broken sequence is kept byte for byte, never read as a quote or dash together with what follows it.
  EXPECT_EQ(normalize_typography("\xE2\x80X \xE2\x80\x98"), "\xE2\x80X '");
}

TEST(TolerantSearch, TypographyFoldsToAsciiAndKeepsLetters) {
  EXPECT_EQ(normalize_typography("Grüße\u00a0\u201cda\u201d 3\u20134 \u2212x \u02bcs\u3000ß"), "Grüße \"da\" 3-4 -x 's ß");
  EXPECT_EQ(normalize_typography("\xff plain"), "\xff plain");
}

TEST(TolerantSearch, LongTextsAreCutAtTwentyThousandCharacters) {
  EXPECT_EQ(truncate_long_text(std::string(20000, 'a')), std::string(20000, 'a'));
  std::string accented;
  for (int i = 0; i < 20001; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(truncate_long_text(accented), accented.substr(0, 40000) + "\n\xE2\x80\xA6[truncated]");
}

// The four user folders and a profile with its staging folders, in a folder of the test's own.
struct Folders {
  TempDir root{"tavrin-ocr"};
  fs::path profile = root.path() / "profile";
  Folders() {
    for (const char* d : {"Desktop", "Documents", "Downloads", "Pictures", "Elsewhere"}) fs::create_directories(root.path() / d);
    fs::create_directories(profile / "cache" / "share");
  }
  fs::path write(const fs::path& relative, std::string_view content) {
    fs::path path = root.path() / relative;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

// The same folders as the home. Other threads could read the environment while it changes, so a test that
// sets the home runs in a process of its own when there are any.
struct UserFolders : Folders {
  ScopedEnv home{"HOME", root.path().string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (root.path() / "config").string()};
};

TEST(UserFiles, OnlyTheUsualFoldersAndStagingAreReadable) {
  if (!test::other_thread_names().empty()) return test::run_this_test_alone();
  UserFolders folders;
  auto roots = user_file_roots(folders.profile);
  std::vector<fs::path> expected;
  for (const char* d : {"Desktop", "Documents", "Downloads", "Pictures"}) expected.push_back(fs::canonical(folders.root.path() / d));
  expected.push_back(fs::canonical(folders.profile / "cache" / "share"));
  EXPECT_EQ(roots, expected);
  EXPECT_EQ(user_file_roots(std::nullopt).size(), 4u);

  auto desktop = folders.write("Desktop/note.txt", "from the desktop");
  EXPECT_EQ(read_file_text(desktop, roots), "from the desktop");
  auto outside = folders.write("Elsewhere/secret.txt", "no");
  auto refused = read_file_text(outside, roots);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().what().find("Desktop, Documents, Downloads, Pictures, or CUA staging"), std::string::npos);
  // A link on the Desktop does not lead out of the folders.
  fs::create_symlink(outside, folders.root.path() / "Desktop" / "link.txt");
  EXPECT_FALSE(read_file_text(folders.root.path() / "Desktop" / "link.txt", roots));
  // Without a folder list any readable file is read.
  EXPECT_EQ(read_file_text(outside, std::nullopt), "no");

  // user-dirs.dirs moves a folder.
  fs::create_directories(folders.root.path() / "config");
  fs::create_directories(folders.root.path() / "Bureau");
  std::ofstream(folders.root.path() / "config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n";
  EXPECT_EQ(user_file_roots(std::nullopt).front(), fs::canonical(folders.root.path() / "Bureau"));

  // A folder switched off points at the home folder (or above it): it opens nothing.
  std::ofstream(folders.root.path() / "config" / "user-dirs.dirs")
      << "XDG_DESKTOP_DIR=\"$HOME/\"\nXDG_DOCUMENTS_DIR=\"$HOME\"\nXDG_DOWNLOAD_DIR=\"/\"\n";
  roots = user_file_roots(std::nullopt);
  EXPECT_EQ(roots, std::vector<fs::path>{fs::canonical(folders.root.path() / "Pictures")});
  auto in_home = folders.write("notes.txt", "private");
  EXPECT_FALSE(read_file_text(in_home, roots));
}

TEST(UserFiles, ReadsImagesByOcrAndRefusesWhatCannotBeRead) {
  Folders folders;
  fs::path picture = folders.root.path() / "Pictures" / "scan.png";
  write_png(render(600, 100, {{20, 30, "Invoice total"}}), picture);
  auto text = read_file_text(picture, std::nullopt);
  ASSERT_TRUE(text) << text.error().what();
  EXPECT_NE(text->find("Invoice total"), std::string::npos) << *text;

  fs::path blank = folders.root.path() / "Pictures" / "blank.png";
  write_png(render(200, 100, {}), blank);
  EXPECT_EQ(read_file_text(blank, std::nullopt).error().what(), "OCR found no text in '" + blank.string() + "'");

  auto broken = folders.write("Pictures/broken.png", "not a picture at all");
  EXPECT_EQ(read_file_text(broken, std::nullopt).error().what(), "'" + broken.string() + "' is not a readable image");

  fs::path large = folders.root.path() / "Documents" / "large.txt";
  { std::ofstream(large) << ""; }
  fs::resize_file(large, 26214401);
  EXPECT_EQ(read_file_text(large, std::nullopt).error().what(), "'" + large.string() + "' is too large to read (cap is 25 MB)");

  fs::path missing = folders.root.path() / "Documents" / "missing.txt";
  auto absent = read_file_text(missing, std::nullopt);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().what().rfind("could not access '" + missing.string() + "': ", 0), 0u);

  // Malformed UTF-8 is read with replacement characters.
  auto latin1 = folders.write("Documents/old.txt", "caf\xE9");
  EXPECT_EQ(read_file_text(latin1, std::nullopt), "caf\xEF\xBF\xBD");
  // A character cut short (the first two bytes of "€") is one replacement, not one per byte.
  auto cut = folders.write("Documents/cut.txt", "price \xE2\x82 due");
  EXPECT_EQ(read_file_text(cut, std::nullopt), "price \xEF\xBF\xBD due");
}

TEST(SecretPaths, CredentialFoldersNamesAndOurOwnRootsAreSecret) {
  if (!test::other_thread_names().empty()) return test::run_this_test_alone();
  TempDir root{"tavrin-secret"};
  ScopedEnv home{"HOME", root.path().string()};
  ScopedEnv data{"XDG_DATA_HOME", (root.path() / "data").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (root.path() / "config").string()};
  const fs::path h = root.path();
  const std::pair<fs::path, bool> cases[] = {
      {h / ".SSH" / "notes.txt", true},
      {h / ".local/share/keyrings/login.keyring", true},
      {h / ".password-store/bank.gpg", true},
      {h / ".pki/nssdb/cert9.db", true},
      {h / ".config/google-chrome/Default/Login Data", true},
      {h / ".mozilla/firefox/x.default/logins.json", true},
      {h / ".mozilla/firefox/x.default/key4.db", true},
      {h / "Documents/Credentials.csv", true},
      {h / "Documents/id_rsa.pub", true},
      {h / "Documents/.env.local", true},
      {h / "Documents/server.PEM", true},
      {h / "config/tavrin-protection/user.key.bak", true},
      {h / ".tavrin/webchannel.json", true},
      {h / "Documents/config.json", false},
      {h / "Documents/env", false},
      {h / "Documents/invoice.txt", false},
  };
  for (const auto& [path, secret] : cases) EXPECT_EQ(is_secret_path(path), secret) << path;
  auto own = platform::app_data_root();
  ASSERT_TRUE(own);
  EXPECT_TRUE(is_secret_path(*own / "profiles" / "ada" / "data" / "app.key"));
  // What the assistant stages for the user, and the computer tools' window captures, are not.
  EXPECT_FALSE(is_secret_path(*own / "profiles" / "ada" / "cache" / "share" / "report.txt"));
  EXPECT_FALSE(is_secret_path(*own / "profiles" / "ada" / "data" / "computer-use" / "captures" / "7-ab.jpg"));

  // The configuration folder kept elsewhere through a link: where it leads is ours as well.
  fs::create_directories(h / "dotfiles" / "tavrin");
  fs::create_directories(h / "config");
  fs::create_directory_symlink(h / "dotfiles" / "tavrin", h / "config" / "com.tavrin.desktop");
  EXPECT_TRUE(is_secret_path(fs::canonical(h / "dotfiles" / "tavrin") / "registry.json"));
  EXPECT_FALSE(is_secret_path(h / "dotfiles" / "notes.txt"));
}

TEST(UserFiles, TextFilesBinaryFilesFifosAndPdfs) {
  Folders folders;
  const auto error_of = [](const fs::path& path) {
    auto read = read_file_text(path, std::nullopt);
    return read ? std::string("read: ") + *read : read.error().what();
  };
  // A zero byte in the first 8192 bytes makes a binary file; later it does not.
  const auto early = folders.write("Documents/early.dat", std::string(8191, 'a') + '\0' + "b");
  EXPECT_EQ(error_of(early), "'" + early.string() + "' is an unsupported binary file type (not a PDF, image, or text file)");
  const auto late = folders.write("Documents/late.dat", std::string(8192, 'a') + '\0');
  EXPECT_TRUE(read_file_text(late, std::nullopt));
  // Only the listed signatures make an image of a file by its content: TIFF bytes under another name do not.
  const auto tiff = folders.write("Documents/scan.dat", std::string("II*\0", 4) + std::string(16, '\0'));
  EXPECT_EQ(error_of(tiff), "'" + tiff.string() + "' is an unsupported binary file type (not a PDF, image, or text file)");
  const auto blank = folders.write("Documents/blank.txt", " \n\t\n");
  EXPECT_EQ(error_of(blank), "'" + blank.string() + "' has no readable text");
  EXPECT_EQ(read_file_text(folders.write("Documents/lead.txt", "\n\nbody"), std::nullopt), "\n\nbody");
  // Names Windows could not hold are ordinary here; a credential name stays refused whatever it holds.
  EXPECT_EQ(read_file_text(folders.write("Documents/Meeting 10:30?.txt", "minutes"), std::nullopt), "minutes");
  const auto keys = folders.write("Documents/id_rsa:old", "KEY");
  EXPECT_EQ(error_of(keys), "reading '" + keys.string() + "' is not allowed \u2014 it looks like a credential or secret file");
  const auto secret = folders.write("Documents/.env", "TOKEN=1");
  EXPECT_EQ(error_of(secret), "reading '" + secret.string() + "' is not allowed \u2014 it looks like a credential or secret file");

  // A name ending in ".pdf" makes a PDF even when it has no extension of its own; here no worker reads it.
  const auto dotted = folders.write("Documents/.pdf", "plain words");
  const auto as_pdf = read_file_text(dotted, std::nullopt, {.pdf_worker = folders.root.path() / "no-worker"});
  ASSERT_FALSE(as_pdf) << *as_pdf;
  EXPECT_EQ(as_pdf.error().what(), "'" + dotted.string() + "' is a PDF with no readable text");

  // A FIFO is refused at once instead of waiting for a writer.
  const fs::path fifo = folders.root.path() / "Documents" / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of(fifo).rfind("could not access '" + fifo.string() + "': ", 0), 0u);

  // A PDF's text comes from the extraction worker of the built program.
  const char* build = std::getenv("TAVRIN_BINARY_DIR");
  if (build == nullptr) GTEST_SKIP() << "TAVRIN_BINARY_DIR is not set";
  const fs::path pdf = folders.root.path() / "Documents" / "notes.txt";  // a PDF by its content
  cairo_surface_t* surface = cairo_pdf_surface_create(pdf.c_str(), 300, 200);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 18);
  cairo_move_to(cr, 20, 50);
  cairo_show_text(cr, "Invoice 4711");
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  const DocumentReaders readers{.pdf_worker = fs::path(build) / "bin" / "Tavrin"};
  auto text = read_file_text(pdf, std::nullopt, readers);
  ASSERT_TRUE(text) << text.error().what();
  // The text layer and the recognised first page, both labelled.
  EXPECT_EQ(text->rfind("[Embedded text layer]\nInvoice 4711\n\n[OCR of the rendered page]\n", 0), 0u) << *text;
  EXPECT_NE(text->find("Invoice", text->find("[OCR of the rendered page]")), std::string::npos) << *text;

  // A scanned page has no text layer: its words come from the rendered page alone.
  const fs::path scan = folders.root.path() / "Documents" / "scan.pdf";
  {
    const OcrImage page = render(600, 200, {{40, 60, "Receipt 2025"}});
    cairo_surface_t* picture = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(page.argb.data())), CAIRO_FORMAT_ARGB32, page.width,
        page.height, page.width * 4);
    cairo_surface_t* document = cairo_pdf_surface_create(scan.c_str(), 300, 100);
    cairo_t* draw = cairo_create(document);
    cairo_scale(draw, 0.5, 0.5);
    cairo_set_source_surface(draw, picture, 0, 0);
    cairo_paint(draw);
    cairo_destroy(draw);
    cairo_surface_destroy(document);
    cairo_surface_destroy(picture);
  }
  auto scanned = read_file_text(scan, std::nullopt, readers);
  ASSERT_TRUE(scanned) << scanned.error().what();
  EXPECT_EQ(scanned->find("[Embedded text layer]"), std::string::npos) << *scanned;
  EXPECT_NE(scanned->find("Receipt 2025"), std::string::npos) << *scanned;
  const auto empty = folders.write("Documents/empty.pdf", "%PDF-1.4\n%%EOF\n");
  EXPECT_EQ(read_file_text(empty, std::nullopt, readers).error().what(),
            "'" + empty.string() + "' is a PDF with no readable text");
}

TEST(UserFiles, TheAllowedReaderWorksOnTheBlockingPool) {
  if (!test::other_thread_names().empty()) return test::run_this_test_alone();
  UserFolders folders;
  auto desktop = folders.write("Desktop/plan.txt", "plan");
  auto outside = folders.write("Elsewhere/plan.txt", "plan");
  EXPECT_EQ(run_current_thread(read_allowed_user_file(desktop)), "plan");
  EXPECT_FALSE(run_current_thread(read_allowed_user_file(outside)));
  EXPECT_EQ(run_current_thread(read_file_blocking(outside)), "plan");
}

}  // namespace
}  // namespace tavrin::cua::ocr
