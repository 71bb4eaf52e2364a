#include "web/extract.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_http_server.hpp"
#include "fakes/page_fetch_seams.hpp"
#include "platform/account_context.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "web/html_parser.hpp"
#include "web/image_info.hpp"
#include "web/web_cache.hpp"

namespace tavrin::web {
namespace {

namespace fs = std::filesystem;
using test::FakeHttpServer;
using test::FakeReply;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::vector<fs::path> cache_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
  return files;
}

// "Saved to: <path>" or "saved to: <path>." inside an answer.
fs::path saved_path(const std::string& answer) {
  const std::size_t at = answer.find("aved to: ");
  if (at == std::string::npos) return {};
  const std::size_t begin = at + 9;
  std::size_t end = answer.find_first_of("\n", begin);
  std::string path = answer.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  if (const std::size_t dot = path.find(". The remaining"); dot != std::string::npos) path.resize(dot);
  return path;
}

// A one-page PDF drawing `content` (a content stream), with a classic cross-reference table.
std::string one_page_pdf(const std::string& content) {
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  return pdf + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// The header of a PNG of `width` x `height`, padded to `size` bytes: enough for its dimensions.
std::string png_of(int width, int height, std::size_t size) {
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (int value : {width, height}) {
    png += static_cast<char>((value >> 24) & 0xff);
    png += static_cast<char>((value >> 16) & 0xff);
    png += static_cast<char>((value >> 8) & 0xff);
    png += static_cast<char>(value & 0xff);
  }
  png += std::string("\x08\x02\0\0\0", 5);
  png += std::string(4, '\0');  // CRC, not checked when only the size is read
  png.resize(size, '\0');
  return png;
}

// Each test gets an empty data root; the account is set once per process and shared.
class PageExtraction : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::current_account_id()) {
      ASSERT_TRUE(platform::set_account_context("web-extract-test"));
    }
    Result<fs::path> folder = web_cache_dir();
    ASSERT_TRUE(folder) << folder.error().what();
    cache_ = *folder;
  }

  test::TempDir root_{"tavrin-web"};
  test::ScopedEnv data_home_{"XDG_DATA_HOME", root_.path().string()};
  test::ScopedPageFetchSeams seams_{{.worker_executable = test::built_program("Tavrin")}};
  fs::path cache_;
};

TEST_F(PageExtraction, ContentByMediaType) {
  const std::string url = "https://example.com/p";
  struct Case {
    std::string type;
    std::string body;
    std::string answer;
  } cases[] = {
      {"text/plain", "  hello\n", "Content from https://example.com/p:\n\n  hello\n"},
      {"", "caf\xc3\xa9 \xff", "Content from https://example.com/p:\n\ncaf\xc3\xa9 \xef\xbf\xbd"},
      {"application/json", R"({"b":1,"a":[true]})",
       "JSON from https://example.com/p:\n\n{\n  \"b\": 1,\n  \"a\": [\n    true\n  ]\n}"},
      {"application/ld+json", "[1]", "JSON from https://example.com/p:\n\n[\n  1\n]"},
      {"application/json", "{not json", "JSON from https://example.com/p:\n\n{not json"},
      {"text/html",
       "<html><head><title>T</title><script>var x;</script></head><body><nav>menu</nav><header>top</header>"
       "<article><h1>Story</h1><p>First <b>bold</b> <a href=\"/x\">link</a>.</p><aside>ad</aside>"
       "<ul><li>one</li><li>two</li></ul></article><main>later main</main><footer>bottom</footer></body></html>",
       "Content from https://example.com/p:\n\n# Story\n\nFirst **bold** [link](/x).\n\n- one\n- two\n"},
      {"application/xhtml+xml", "<body><header>h</header><p>Just the body</p><style>p{}</style></body>",
       "Content from https://example.com/p:\n\nJust the body\n"},
      {"text/html", "<div role=\"main\">Role main</div><p>outside</p>", "Content from https://example.com/p:\n\nRole main\n"},
  };
  for (const Case& c : cases) {
    Result<std::string> answer = extract_page_content(c.body, url, c.type);
    ASSERT_TRUE(answer) << c.type << ": " << answer.error().what();
    EXPECT_EQ(*answer, c.answer) << c.type;
  }

  struct Refusal {
    std::string type;
    std::string body;
    std::string error;
  } refusals[] = {
      {"text/plain", " \n\t ", "No readable text was extracted from https://example.com/p. Inspect the original source "
                               "with another reader."},
      {"text/html", "<nav>only navigation</nav>",
       "No readable text was extracted from https://example.com/p. Inspect the original source with another reader."},
      {"text/html", std::string(8'388'609, 'a'), "HTML exceeds the 8 MiB extraction limit"},
      // Ten thousand unclosed tags (50 KB) are refused by the tree limits, within the worker's memory limit.
      {"text/html", repeated("<div>", 10'000), "HTML structure exceeds safe limits"},
      {"application/octet-stream", one_page_pdf(""),
       "PDF at https://example.com/p has no extractable text and may be scanned or image-only. Download the original "
       "PDF and use a PDF reader or OCR tool to inspect it."},
      {"application/pdf", "%PDF-1.4 nothing else",
       "Could not extract text from PDF at https://example.com/p: PDF could not be parsed or decrypted"},
  };
  for (const Refusal& r : refusals) {
    Result<std::string> answer = extract_page_content(r.body, url, r.type);
    ASSERT_FALSE(answer) << r.type << ": " << *answer;
    EXPECT_EQ(answer.error().what(), r.error) << r.type;
  }

  // A body that begins like a PDF is one, whatever its media type says.
  Result<std::string> pdf = extract_page_content(one_page_pdf("BT /F1 12 Tf 72 720 Td (Page words) Tj ET"), url,
                                                 "application/octet-stream");
  ASSERT_TRUE(pdf) << pdf.error().what();
  EXPECT_EQ(*pdf, "PDF text from https://example.com/p:\n\nPage words");
  EXPECT_TRUE(cache_files(cache_).empty());
}

TEST_F(PageExtraction, ImagesAreSavedAndDescribed) {
  Result<std::string> png = extract_page_content(png_of(10, 20, 2048), "https://example.com/i", "image/png");
  ASSERT_TRUE(png) << png.error().what();
  const fs::path saved = saved_path(*png);
  EXPECT_EQ(*png, "Image from https://example.com/i\nType: image/png, 2 KB, 10x20 px\nSaved to: " + saved.string() +
                      "\n\n(Use a vision tool to analyze the image.)");
  EXPECT_EQ(saved.parent_path(), cache_);
  EXPECT_EQ(saved.extension(), ".png");
  EXPECT_TRUE(saved.filename().string().starts_with("tavrin-web-"));
  EXPECT_EQ(saved.filename().string().size(), std::string("tavrin-web-123456.png").size());
  EXPECT_EQ(slurp(saved), png_of(10, 20, 2048));

  Result<std::string> svg = extract_page_content("<svg xmlns='http://www.w3.org/2000/svg'/>", "https://e.com/s",
                                                 "image/svg+xml");
  ASSERT_TRUE(svg) << svg.error().what();
  EXPECT_TRUE(svg->starts_with("Image from https://e.com/s\nType: image/svg+xml, 0 KB\nSaved to: ")) << *svg;
  EXPECT_EQ(saved_path(*svg).extension(), ".img");

  struct Sniff {
    std::string bytes;
    std::string extension;
  } sniffs[] = {
      {"\xff\xd8\xff\xe0", "jpg"},         {"GIF89a..", "gif"},         {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "webp"},
      {"P6\n1 1\n255\n", "pbm"},           {std::string("II*\0", 4), "tiff"},           {"BM....", "bmp"},
      {std::string("\0\0\1\0", 4), "ico"}, {"#?RADIANCE\n", "hdr"},      {"v/1\x01", "exr"},
      {"farbfeld", "ff"},                  {"qoif", "qoi"},              {"DDS ", "dds"},
      {std::string("\0\0\0\x1c" "ftypavif", 12), "avif"},               {std::string("\x0a\x05\x01", 3), "pcx"},
      {"not an image", "img"},
  };
  for (const Sniff& s : sniffs) EXPECT_EQ(image_extension(s.bytes), s.extension) << s.extension;
}

// Every format the cache names by its leading bytes has its size read from its header (AVIF aside).
TEST(ImageHeaders, SizesOfTheNamedFormats) {
  auto bytes = [](std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out += static_cast<char>(value);
    return out;
  };
  const std::string riff = std::string("RIFF\0\0\0\0WEBP", 12);
  const std::string tga_footer = bytes({0, 0, 0, 0, 0, 0, 0, 0}) + std::string("TRUEVISION-XFILE.\0", 18);
  struct Case {
    const char* format;
    std::string body;
    std::optional<std::pair<int, int>> size;
  } cases[] = {
      {"webp lossy", riff + "VP8 " + bytes({0, 0, 0, 0, 0, 0, 0, 0x9d, 0x01, 0x2a, 16, 0, 8, 0, 0, 0}), {{16, 8}}},
      {"webp lossless", riff + "VP8L" + bytes({0, 0, 0, 0, 0x2f, 0x09, 0xc0, 0x04, 0, 0, 0, 0, 0, 0}), {{10, 20}}},
      {"webp extended", riff + "VP8X" + bytes({10, 0, 0, 0, 0, 0, 0, 0, 0x7f, 0x02, 0, 0xdf, 0x01, 0}), {{640, 480}}},
      {"tiff little-endian",
       bytes({'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0, 0, 1, 3, 0, 1, 0, 0, 0, 33, 0, 0, 0, 1, 1, 4, 0, 1, 0, 0, 0, 44, 0, 0,
              0}),
       {{33, 44}}},
      {"tiff big-endian",
       bytes({'M', 'M', 0, 42, 0, 0, 0, 8, 0, 2, 1, 0, 0, 3, 0, 0, 0, 1, 0, 33, 0, 0, 1, 1, 0, 4, 0, 0, 0, 1, 0, 0, 0,
              44}),
       {{33, 44}}},
      {"ico, largest image", bytes({0, 0, 1, 0, 2, 0}) + std::string(16, '\x10') + std::string(16, '\0'), {{256, 256}}},
      {"dds", "DDS " + bytes({124, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0}), {{9, 7}}},
      {"qoi", "qoif" + bytes({0, 0, 0, 3, 0, 0, 0, 5, 4, 0}), {{3, 5}}},
      {"farbfeld", "farbfeld" + bytes({0, 0, 0, 2, 0, 0, 0, 4}), {{2, 4}}},
      {"openexr",
       std::string("v/1\x01\x02\0\0\0channels\0chlist\0\x01\0\0\0\0dataWindow\0box2i\0\x10\0\0\0", 50) +
           bytes({0, 0, 0, 0, 0, 0, 0, 0, 99, 0, 0, 0, 49, 0, 0, 0}),
       {{100, 50}}},
      {"pbm plain", "P1\n# comment\n4 2\n0101\n0101\n", {{4, 2}}},
      {"pam", "P7\nWIDTH 3\nHEIGHT 6\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n", {{3, 6}}},
      {"pcx", bytes({0x0a, 5, 1, 8, 0, 0, 0, 0, 11, 0, 5, 0}), {{12, 6}}},
      {"tga", bytes({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 6, 0, 24, 0}) + tga_footer, {{5, 6}}},
      {"avif", std::string("\0\0\0\x1c" "ftypavif", 12) + std::string(20, '\0'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(image_dimensions(c.body), c.size) << c.format;
}

TEST_F(PageExtraction, PreviewLimitCountsCharactersAndSavesTheRest) {
  // Two-byte characters: the limit is in characters, not bytes.
  std::string exact;
  for (int i = 0; i < 50'000; ++i) exact += "\xc3\xa9";
  Result<std::string> whole = compose_extraction_result("Content", "https://e.com/", exact);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "Content from https://e.com/:\n\n" + exact);
  EXPECT_TRUE(cache_files(cache_).empty());

  const std::string longer = exact + "z";
  Result<std::string> partial = compose_extraction_result("JSON", "https://e.com/", longer);
  ASSERT_TRUE(partial);
  const fs::path saved = saved_path(*partial);
  EXPECT_EQ(*partial, "JSON from https://e.com/:\n\n[Partial extraction: first 50000 of 50001 characters. Full "
                      "extracted text saved to: " +
                          saved.string() +
                          ". The remaining content can be read from this file with the available file or shell "
                          "tools.]\n\n" +
                          exact);
  EXPECT_EQ(saved.extension(), ".txt");
  EXPECT_EQ(slurp(saved), longer);
}

TEST_F(PageExtraction, CacheRefusalsLeaveNothingBehind) {
  EXPECT_EQ(save_to_web_cache("x", "").error().what(), "Invalid cache file extension");
  EXPECT_EQ(save_to_web_cache("x", "abcdefghijk").error().what(), "Invalid cache file extension");
  EXPECT_EQ(save_to_web_cache("x", "t.t").error().what(), "Invalid cache file extension");
  EXPECT_TRUE(save_to_web_cache("x", "Ab0123456z"));

  // A link in place of the folder is refused, and the link's target gets nothing.
  test::TempDir elsewhere{"tavrin-web-target"};
  fs::remove_all(cache_);
  fs::create_directory_symlink(elsewhere.path(), cache_);
  EXPECT_EQ(save_to_web_cache("x", "txt").error().what(), "Web cache path must be a directory, not a link");
  EXPECT_TRUE(cache_files(elsewhere.path()).empty());
}

TEST_F(PageExtraction, PruneRemovesOldFilesThenTheOldestOverTheSizeLimit) {
  fs::create_directories(cache_);
  const auto now = fs::file_time_type::clock::now();
  auto put = [&](const std::string& name, std::size_t size, fs::file_time_type::duration age) {
    const fs::path path = cache_ / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    fs::last_write_time(path, now - age);
    return path;
  };
  using std::chrono::hours;
  put("tavrin-web-week01.txt", 10, hours(24 * 8));
  const fs::path future = put("tavrin-web-future.txt", 10, -hours(24 * 30));  // ahead of the clock: age 0
  const fs::path oldest = put("tavrin-web-oldest.txt", 40, hours(24 * 3));
  const fs::path older = put("tavrin-web-older1.txt", 40, hours(24 * 2));
  const fs::path other = put("keep-me.txt", 500, hours(24 * 30));
  fs::create_directory(cache_ / "tavrin-web-folder");
  fs::create_symlink(other, cache_ / "tavrin-web-link.txt");
  const fs::path fresh = put("tavrin-web-fresh1.txt", 60, hours(24 * 10));  // the new file, however old it looks

  ASSERT_TRUE(prune_web_cache(cache_, fresh, {.max_age = std::chrono::hours(24 * 7), .max_total_bytes = 120}));
  std::vector<std::string> left;
  for (const fs::path& path : cache_files(cache_)) left.push_back(path.filename().string());
  std::sort(left.begin(), left.end());
  // 10 + 40 + 40 + 60 = 150 over 120: the oldest by modification goes, 110 remain.
  EXPECT_EQ(left, (std::vector<std::string>{"keep-me.txt", "tavrin-web-folder", "tavrin-web-fresh1.txt",
                                            "tavrin-web-future.txt", "tavrin-web-link.txt", "tavrin-web-older1.txt"}));
  EXPECT_FALSE(prune_web_cache(root_.path() / "missing", fresh));
}

TEST(PageExtractionWithoutAccount, LongTextNeedsAProfile) {
  // Another test of the batch set this process's account: the test runs again in a process without one.
  if (platform::current_account_id()) return test::run_this_test_alone();
  const std::string text(50'001, 'a');
  Result<std::string> answer = compose_extraction_result("Content", "https://e.com/", text);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().what(), "Extraction from https://e.com/ exceeds the preview limit, and the full text could "
                                   "not be saved: " +
                                       platform::current_account_id().error().what());
}

TEST(HtmlMarkdown, BlockShapes) {
  struct Case {
    const char* html;
    const char* markdown;
  } cases[] = {
      {"<p>before</p><blockquote><p>one</p><blockquote>inner</blockquote></blockquote><p>after</p>",
       "before\n\n> one\n>\n> > inner\n\nafter\n"},
      {"<ol><li>a<ul><li>x</li><li>y</li></ul></li><li>b</li></ol>", "1. a\n   - x\n   - y\n2. b\n"},
      {"<table><tr><th>h</th><th>i</th></tr><tr><td>1</td><td>2</td></tr></table>",
       "| h | i |\n| --- | --- |\n| 1 | 2 |\n"},
      {"<p>a<br>b &amp; <img src=\"/i.png\" alt=\"pic\"></p><div><div> </div></div><pre>x\n  y</pre>",
       "a\nb & ![pic](/i.png)\n\n```\nx\n  y\n```\n"},
      {"<p>kept</p><noscript>n</noscript><iframe>f</iframe><svg><text>s</text></svg><template>t</template>",
       "kept\n"},
      // No body: the whole document is converted, not handed on as markup.
      {"<frameset><frame src=\"a.html\"><noframes>old <b>browsers</b></noframes></frameset>",
       "old <b>browsers</b>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_markdown(c.html).value(), c.markdown) << c.html;
}

TEST(HtmlWorker, TreeLimitsAndExitCodes) {
  std::string wide;
  for (int i = 0; i < 200'000; ++i) wide += "<div></div>";
  EXPECT_EQ(html_to_markdown(wide).error(), HtmlConversionFailure::too_large);
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "<span>";
  EXPECT_EQ(html_to_markdown(deep).error(), HtmlConversionFailure::too_large);
  // Below html and body, 125 spans put the text node on level 128, the deepest allowed.
  std::string at_limit;
  for (int i = 0; i < 125; ++i) at_limit += "<span>";
  EXPECT_EQ(html_to_markdown(at_limit + "x").value(), "x\n");
  EXPECT_EQ(html_to_markdown("<span>" + at_limit + "x").error(), HtmlConversionFailure::too_large);

  const auto program = test::built_program("Tavrin");
  struct Run {
    std::string input;
    std::uint32_t status;
    std::string out;
  } runs[] = {
      {wide, 66, ""},
      {std::string(8'388'609, 'a'), 67, ""},
      // Text that fills the limit is answered whole, without the line break that would take it over.
      {std::string(8'388'608, 'a'), 0, std::string(8'388'608, 'a')},
      {std::string(8'388'607, 'a'), 0, std::string(8'388'607, 'a') + "\n"},
      {"<main><h2>Title</h2><pre>a  b\n c</pre></main>", 0, "## Title\n\n```\na  b\n c\n```\n"},
  };
  for (const Run& run : runs) {
    test::ProgramRun result = test::run_program(program, {"--extract-html=1"}, {}, run.input);
    EXPECT_EQ(result.status, run.status);
    EXPECT_EQ(result.out, run.out);
  }
}

// The whole road through the loopback fake: trimmed URL, fetch, extraction.
TEST_F(PageExtraction, ExtractsAServedPageAndKeepsItsDeadline) {
  FakeHttpServer server({.tls = true});
  test::ScopedPageFetchSeams loopback({.allow_loopback = true,
                                       .extra_ca_pem = server.certificate_pem(),
                                       .worker_executable = test::built_program("Tavrin")});
  server.on("GET", "/page", FakeReply{.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                                      .body = "<body><p>Served text</p></body>"});
  auto gate = std::make_shared<test::FakeGate>();
  server.on("GET", "/stuck", FakeReply{.chunks = {"a", "b"}, .hold_after_first_chunk = gate});

  Result<std::string> page = run_current_thread(extract_web_page("  " + server.url("/page") + "\n"));
  ASSERT_TRUE(page) << page.error().what();
  EXPECT_EQ(*page, "Content from " + server.url("/page") + ":\n\nServed text\n");

  EXPECT_EQ(run_current_thread(extract_web_page(" \t ")).error().what(), "empty URL");
  WebFetchTimings short_deadline;
  short_deadline.page_deadline = std::chrono::milliseconds(200);
  EXPECT_EQ(run_current_thread(extract_web_page(server.url("/stuck"), short_deadline)).error().what(),
            "web fetch timed out");
  gate->open();
  EXPECT_EQ(run_current_thread(extract_web_page(server.url("/missing"))).error().what(),
            "HTTP 404 for " + server.url("/missing"));
}

// The system resolver cannot be interrupted, yet the deadline ends the fetch while the lookup still hangs.
// The resolver waits for the test (a broken deadline is caught by the resolver's own bounded wait).
TEST_F(PageExtraction, TheDeadlineEndsAHangingLookup) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  test::ScopedPageFetchSeams hanging({.resolve = [released, answered](const std::string&, std::uint16_t)
                                          -> Result<std::vector<std::string>> {
                                        (void)released.wait_for(std::chrono::seconds(5));
                                        answered->store(true);
                                        return fail("released by the test");
                                      },
                                      .worker_executable = test::built_program("Tavrin")});
  WebFetchTimings timings;
  timings.page_deadline = std::chrono::milliseconds(20);
  const std::string url = "https://hangs.test/";
  run_current_thread([&]() -> Task<void> {
    Result<std::string> page = co_await extract_web_page(url, timings);
    EXPECT_EQ(page ? std::string("a page") : page.error().what(), "web fetch timed out");
    EXPECT_FALSE(answered->load()) << "the fetch waited for the resolver";
    release.set_value();  // the runtime ends once the lookup has returned
  }());
  EXPECT_TRUE(answered->load());
}

// In a process of its own, so that the variables are set before any other thread runs.
TEST(ProxyWordingDeathTest, AnyProxyVariableCounts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<std::unique_ptr<test::ScopedEnv>> cleared;
        for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
          cleared.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
        }
        EXPECT_FALSE(proxy_configured());
        {
          test::ScopedEnv empty("HTTPS_PROXY", "");
          EXPECT_FALSE(proxy_configured());
        }
        test::ScopedEnv set("all_proxy", "socks5://127.0.0.1:9");
        EXPECT_TRUE(proxy_configured());
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrin::web
