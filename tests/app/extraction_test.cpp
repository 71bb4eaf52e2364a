// Extraction workers: the real executable in its worker modes on small generated PDFs, and the
// launcher's reading of what a child does (run through /bin/sh where a real worker cannot misbehave
// on demand).
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/parser_worker.hpp"
#include "core/sanitizers.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::app {
namespace {

using test::built_program;
using test::run_program;

// --- PDF fixtures ------------------------------------------------------------------------------

// Numbers objects from 1 in the order they are added and writes a classic cross-reference table.
class PdfBuilder {
 public:
  int add(std::string body) {
    objects_.push_back(std::move(body));
    return static_cast<int>(objects_.size());
  }
  void set(int id, std::string body) { objects_[id - 1] = std::move(body); }
  int reserve() { return add("null"); }

  std::string build(const std::string& trailer_extra = "") const {
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects_.size(); ++i) {
      offsets.push_back(pdf.size());
      pdf += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
      char line[32];
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
      pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root 1 0 R " + trailer_extra +
           " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
  }

 private:
  std::vector<std::string> objects_;
};

std::string stream(const std::string& data, const std::string& dict_extra = "") {
  return "<< /Length " + std::to_string(data.size()) + " " + dict_extra + " >>\nstream\n" + data + "\nendstream";
}

std::string ref(int id) { return std::to_string(id) + " 0 R"; }

// One page with Helvetica as /F1; objects 1 to 4 are catalog, page tree, page and font.
struct OnePage {
  PdfBuilder pdf;
  OnePage(const std::string& content, const std::string& page_xobjects = "", const std::string& tree_extra = "") {
    pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
    pdf.add("<< /Type /Pages /Kids [3 0 R] /Count 1 " + tree_extra + " >>");
    const int content_id = 5;
    pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> " +
            page_xobjects + " >> /Contents " + ref(content_id) + " >>");
    pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    pdf.add(stream(content));
  }
  int form(const std::string& content, const std::string& resources = "") {
    return pdf.add(stream(content, "/Type /XObject /Subtype /Form /BBox [0 0 10 10] " +
                                       (resources.empty() ? "" : "/Resources << " + resources + " >>")));
  }
};

std::string text_content(const std::string& literal) { return "BT /F1 12 Tf 72 720 Td (" + literal + ") Tj ET"; }

std::string text_pdf(const std::string& literal) { return OnePage(text_content(literal)).pdf.build(); }

// A page that draws a chain of `length` nested forms, the last one empty.
std::string nested_forms_pdf(int length) {
  OnePage page(text_content("Deep") + " /X Do", "/XObject << /X 6 0 R >>");
  for (int k = 0; k < length; ++k) {
    const bool last = k + 1 == length;
    page.form(last ? "" : "/X Do", last ? "" : "/XObject << /X " + ref(7 + k) + " >>");
  }
  return page.pdf.build();
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// --- The standard security handler, revision 2 (RC4, 40-bit key) --------------------------------

std::string md5(const std::string& data) {
  unsigned char digest[16];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

std::string rc4(const std::string& key, const std::string& data) {
  std::array<unsigned char, 256> s;
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 255;
    std::swap(s[i], s[j]);
  }
  std::string out = data;
  for (size_t n = 0, i = 0, j = 0; n < out.size(); ++n) {
    i = (i + 1) & 255;
    j = (j + s[i]) & 255;
    std::swap(s[i], s[j]);
    out[n] = static_cast<char>(out[n] ^ s[(s[i] + s[j]) & 255]);
  }
  return out;
}

std::string hex(const std::string& bytes) {
  std::string out;
  char digits[3];
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    out += digits;
  }
  return out;
}

// A one-page text PDF encrypted for `user_password` (owner password "owner").
std::string encrypted_text_pdf(const std::string& literal, const std::string& user_password) {
  static const std::string kPad(
      "\x28\xBF\x4E\x5E\x4E\x75\x8A\x41\x64\x00\x4E\x56\xFF\xFA\x01\x08\x2E\x2E\x00\xB6\xD0\x68\x3E\x80\x2F\x0C"
      "\xA9\xFE\x64\x53\x69\x7A",
      32);
  auto padded = [&](const std::string& password) { return (password + kPad).substr(0, 32); };
  const std::string id = "0123456789abcdef";
  const std::string permissions("\xFC\xFF\xFF\xFF", 4);  // /P -4
  const std::string owner_entry = rc4(md5(padded("owner")).substr(0, 5), padded(user_password));
  const std::string key = md5(padded(user_password) + owner_entry + permissions + id).substr(0, 5);
  const std::string user_entry = rc4(key, kPad);
  const std::string content_key = md5(key + std::string("\x05\x00\x00\x00\x00", 5)).substr(0, 10);

  OnePage page(text_content(literal));
  page.pdf.set(5, stream(rc4(content_key, text_content(literal))));
  const int encrypt = page.pdf.add("<< /Filter /Standard /V 1 /R 2 /O <" + hex(owner_entry) + "> /U <" +
                                   hex(user_entry) + "> /P -4 >>");
  return page.pdf.build("/Encrypt " + ref(encrypt) + " /ID [<" + hex(id) + "> <" + hex(id) + ">]");
}

// --- The PDF worker mode -------------------------------------------------------------------------

struct PdfCase {
  std::string name;
  std::string pdf;
  uint32_t status;
  std::string out;  // standard output must contain this
};

void PrintTo(const PdfCase& c, std::ostream* os) { *os << c.name; }

class PdfWorker : public testing::TestWithParam<PdfCase> {};

TEST_P(PdfWorker, AnswersWithItsExitCode) {
  const PdfCase& c = GetParam();
  auto run = run_program(built_program("Tavrin"), {"--extract-pdf=1"}, {}, c.pdf);
  EXPECT_EQ(run.status, c.status) << run.out;
  EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
  // Its exit status is all a worker says, for a damaged document too.
  EXPECT_EQ(run.err, "");
}

std::vector<PdfCase> pdf_cases() {
  OnePage self(text_content("Loop") + " /X Do", "/XObject << /X 6 0 R >>");
  self.form("/X Do", "/XObject << /X 6 0 R >>");

  OnePage indirect(text_content("Loop") + " /A Do", "/XObject << /A 6 0 R >>");
  indirect.form("/B Do", "/XObject << /B 7 0 R >>");
  indirect.form("/A Do", "/XObject << /A 6 0 R >>");

  OnePage twice(text_content("Twice") + " /X Do /X Do", "/XObject << /X 6 0 R >>");
  twice.form("0 0 m 1 1 l S");

  // The page finds the form only through the resources its page tree passes down.
  OnePage inherited(text_content("Inherited") + " /X Do", "", "/Resources << /XObject << /X 6 0 R >> >>");
  inherited.form("/X Do");

  // "Do" inside a string or an inline image's data draws nothing.
  OnePage quoted(text_content("Quoted") + " (/X Do) Tj BI /W 1 /H 1 /BPC 8 /CS /G ID /X Do EI",
                 "/XObject << /X 6 0 R >>");
  quoted.form("/X Do", "/XObject << /X 6 0 R >>");

  // A filter that cannot be applied leaves the raw bytes to be checked.
  OnePage unknown_filter(text_content("Raw") + " /X Do", "/XObject << /X 6 0 R >>");
  unknown_filter.pdf.add(stream("/X Do", "/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Filter /NoSuchFilter "
                                         "/Resources << /XObject << /X 6 0 R >> >>"));

  OnePage budget(text_content("Budget") + repeated(" /X Do", 10'000), "/XObject << /X 6 0 R >>");
  budget.form("");
  OnePage over_budget(text_content("Budget") + repeated(" /X Do", 10'001), "/XObject << /X 6 0 R >>");
  over_budget.form("");

  std::string truncated = text_pdf("Cut short");
  truncated.resize(truncated.size() / 2);

  return {
      {"text", text_pdf("Hello PDF world"), 0, "Hello PDF world"},
      {"form_invokes_itself", self.pdf.build(), 66, ""},
      {"forms_invoke_each_other", indirect.pdf.build(), 66, ""},
      {"same_form_twice", twice.pdf.build(), 0, "Twice"},
      {"inherited_resources_checked", inherited.pdf.build(), 66, ""},
      {"do_in_string_or_inline_image", quoted.pdf.build(), 0, "Quoted"},
      {"unknown_filter_raw_bytes", unknown_filter.pdf.build(), 66, ""},
      {"nesting_64", nested_forms_pdf(64), 0, "Deep"},
      {"nesting_65", nested_forms_pdf(65), 66, ""},
      {"expansions_10000", budget.pdf.build(), 0, "Budget"},
      {"expansions_10001", over_budget.pdf.build(), 66, ""},
      {"not_a_pdf", "this is not a PDF at all", 65, ""},
      {"cut_in_half", truncated, 65, ""},
      {"encrypted_empty_password", encrypted_text_pdf("Sealed but open", ""), 0, "Sealed but open"},
      {"encrypted_with_password", encrypted_text_pdf("Sealed shut", "secret"), 65, ""},
  };
}

INSTANTIATE_TEST_SUITE_P(Documents, PdfWorker, testing::ValuesIn(pdf_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(PdfWorkerInput, ReadsFiftyMebibytesAndRefusesOneByteMore) {
  // Not a PDF either way: exactly the limit reaches the parser, one byte more stops at the read.
  std::string input(kPdfExtractionInputLimit, ' ');
  EXPECT_EQ(run_program(built_program("Tavrin"), {"--extract-pdf=1"}, {}, input).status, 65u);
  input.push_back(' ');
  EXPECT_EQ(run_program(built_program("Tavrin"), {"--extract-pdf=1"}, {}, input).status, 67u);
}

TEST(HtmlWorkerInput, RefusesMoreThanEightMebibytes) {
  const std::string input(kHtmlExtractionLimit + 1, 'a');
  EXPECT_EQ(run_program(built_program("Tavrin"), {"--extract-html=1"}, {}, input).status, 67u);
}

// --- PDF text through the launcher ----------------------------------------------------------------

TEST(PdfText, ExtractsWholeTextOrAPreviewCutOnACharacter) {
  const auto program = built_program("Tavrin");
  const std::string pdf = text_pdf("abcd\xe9t\xe9");  // WinAnsi: abcdété

  auto whole = extract_pdf_text(program, pdf, false, 0);
  ASSERT_TRUE(whole) << whole.error().what();
  EXPECT_NE(whole->text.find("abcd\xc3\xa9t\xc3\xa9"), std::string::npos) << whole->text;
  EXPECT_FALSE(whole->truncated);

  // 5 bytes end inside the two-byte é: only abcd is kept.
  auto cut = extract_pdf_text(program, pdf, true, 5);
  ASSERT_TRUE(cut) << cut.error().what();
  EXPECT_EQ(cut->text, "abcd");
  EXPECT_TRUE(cut->truncated);

  auto roomy = extract_pdf_text(program, pdf, true, 1000);
  ASSERT_TRUE(roomy) << roomy.error().what();
  EXPECT_EQ(roomy->text, whole->text);
  EXPECT_FALSE(roomy->truncated);
}

TEST(PdfText, ReportsWorkerFailuresAsTheirTexts) {
  const auto program = built_program("Tavrin");
  auto broken = extract_pdf_text(program, "%PDF-1.4 nothing else", false, 0);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().what(), "PDF could not be parsed or decrypted");

  auto cyclic = extract_pdf_text(program, nested_forms_pdf(65), true, 100);
  ASSERT_FALSE(cyclic);
  EXPECT_EQ(cyclic.error().what(), "PDF Form XObject graph exceeds safe limits");
}

TEST(PdfText, RefusesOversizedInputAndBadLimitsBeforeStartingAWorker) {
  // A worker that cannot be started would answer "Start PDF worker: ...".
  const std::string big(kPdfExtractionInputLimit + 1, ' ');
  for (bool preview : {false, true}) {
    auto refused = extract_pdf_text("/nonexistent/Tavrin", big, preview, 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), "PDF exceeds the 50 MiB extraction limit");
  }
  for (uint64_t limit : {uint64_t{0}, kPdfExtractionOutputLimit + 1}) {
    auto refused = pdf_text_preview("/nonexistent/Tavrin", "%PDF", limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), "PDF preview limit must be between 1 byte and 32 MiB");
  }
  const std::string big_html(kHtmlExtractionLimit + 1, 'a');
  auto exchange = convert_html_in_worker(big_html);
  ASSERT_FALSE(exchange);
  EXPECT_EQ(exchange.error().what(), "HTML exceeds the 8 MiB extraction limit");
  auto html = extract_html_text(big_html);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().what(), "HTML exceeds the 8 MiB extraction limit");
  auto office = extract_office_text("/nonexistent/Tavrin", "docx", std::string(kOfficeExtractionInputLimit + 1, 'a'));
  ASSERT_FALSE(office);
  EXPECT_EQ(office.error().what(), "Attachment archive is too large to preview");
}

// --- The launcher's reading of a child --------------------------------------------------------------

ExtractionWorkerSpec shell_spec(ExtractionWorkerSpec spec) {
  spec.mode_flag = "-c";
  return spec;
}

Result<WorkerOutput> run_shell(const ExtractionWorkerSpec& spec, const std::string& script,
                               const std::string& input = "") {
  return run_extraction_worker(shell_spec(spec), "/bin/sh", input, {script});
}

TEST(ExtractionLauncher, AcceptsOutputUpToTheLimitAndStopsAWorkerPastIt) {
  ExtractionWorkerSpec spec = pdf_worker_spec(4);
  auto exact = run_shell(spec, "printf abcd; exit 71");
  ASSERT_TRUE(exact) << exact.error().what();
  EXPECT_EQ(exact->text, "abcd");
  EXPECT_EQ(exact->exit_code, 71u);

  auto over = run_shell(spec, "printf abcde; exec sleep 60");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "PDF worker exceeded the output limit");
}

TEST(ExtractionLauncher, ReadsExitStatusesAndOutputText) {
  struct Case {
    ExtractionWorkerSpec spec;
    std::string script;
    std::optional<std::string> error;  // nothing: succeeds with `text`
    std::string text;
  };
  const std::vector<Case> cases = {
      {pdf_worker_spec(std::nullopt), "exit 71", "PDF extraction worker terminated unexpectedly (exit code: 71)", ""},
      {pdf_worker_spec(std::nullopt), "kill -SEGV $$",
       "PDF extraction worker terminated unexpectedly (exit code: 0x8000000b)", ""},
      {html_worker_spec(), "kill -KILL $$", "HTML extraction worker terminated unexpectedly (exit code: 0x80000009)", ""},
      {office_worker_spec(), "exit 68", "Office extraction worker terminated unexpectedly (exit code: 68)", ""},
      {media_worker_spec(), "exit 65", "Media could not be decoded", ""},
      {html_worker_spec(), "printf '\\377'", "HTML worker returned invalid text", ""},
      {html_worker_spec(), "exit 0", std::nullopt, ""},
      {html_worker_spec(), "printf '# T\\303\\251'", std::nullopt, "# T\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = run_shell(c.spec, c.script);
    if (c.error) {
      ASSERT_FALSE(result) << result->text;
      EXPECT_EQ(result.error().what(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().what();
      EXPECT_EQ(result->text, c.text);
    }
  }
}

TEST(ExtractionLauncher, GivesTheChildOnlyTheWindowsFolderVariables) {
  test::ScopedEnv system_root("SystemRoot", "C:\\Windows");
  test::ScopedEnv windir("WINDIR", std::nullopt);
  test::ScopedEnv secret("TAVRIN_PROFILE_KEY", "must-not-leak");
  ExtractionWorkerSpec spec = html_worker_spec();
  spec.mode_flag = "/proc/self/environ";
  auto result = run_extraction_worker(spec, "/bin/cat", "", {});
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_EQ(result->text, std::string("SystemRoot=C:\\Windows\0", 22));
}

TEST(ExtractionLauncher, AWorkerStartsNoProcessThatCouldLeaveItsGroup) {
  if (kAddressSanitized || kThreadSanitized) GTEST_SKIP() << "sanitizer builds let a worker start their helpers";
  test::TempDir dir;
  const std::filesystem::path marker = dir / "ran";
  // A process left running beside the output, and one moved to a session of its own, out of the group that
  // the exchange ends (what a parser made to run code could do): neither ever starts.
  for (const std::string& start : {"(touch " + marker.string() + "; sleep 60) &",
                                   "setsid sh -c 'touch " + marker.string() + "' </dev/null >/dev/null 2>&1 &"}) {
    SCOPED_TRACE(start);
    auto result = run_shell(html_worker_spec(), start + " wait; printf done");
    ASSERT_FALSE(result) << result->text;
    EXPECT_EQ(result.error().what(), "HTML extraction worker terminated unexpectedly (exit code: 2)")
        << "the shell could not fork";
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST(ExtractionLauncher, ReportsAChildThatStopsReadingItsInput) {
  // The unread input must fail the write, not raise SIGPIPE in this process.
  auto result = run_shell(html_worker_spec(), "exec 0<&-; exit 0", std::string(4 << 20, 'a'));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().what().rfind("Write HTML worker: ", 0), 0u) << result.error().what();
}

TEST(ExtractionLauncher, InterpretsEveryKindsExitCodes) {
  struct Case {
    uint32_t code;
    std::optional<std::string> pdf, pdf_preview, html, office, media;
  };
  const std::string pdf_unexpected = "PDF extraction worker terminated unexpectedly (exit code: ";
  const std::string html_unexpected = "HTML extraction worker terminated unexpectedly (exit code: ";
  const std::string office_unexpected = "Office extraction worker terminated unexpectedly (exit code: ";
  const std::vector<Case> cases = {
      {0, {}, {}, {}, {}, {}},
      {64, "PDF worker protocol version is unsupported", "PDF worker protocol version is unsupported",
       "HTML worker protocol version is unsupported", "Office worker protocol version is unsupported",
       "Media could not be decoded"},
      {66, "PDF Form XObject graph exceeds safe limits", "PDF Form XObject graph exceeds safe limits",
       "HTML structure exceeds safe limits", office_unexpected + "66)", "Media format is unsupported"},
      {67, "PDF input limit exceeded", "PDF input limit exceeded", "HTML exceeds the 8 MiB extraction limit",
       "Attachment archive is too large to preview", "Media exceeds processing limits"},
      {68, "PDF text exceeds the 32 MiB output limit", "PDF text exceeds the 32 MiB output limit",
       "HTML text exceeds the 8 MiB output limit", office_unexpected + "68)", "Media could not be decoded"},
      {71, pdf_unexpected + "71)", {}, html_unexpected + "71)", "Attachment archive has too many entries to preview",
       "Media could not be decoded"},
      {73, pdf_unexpected + "73)", pdf_unexpected + "73)", html_unexpected + "73)",
       "Attachment archive expands beyond the preview limit", "Media could not be decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(pdf_worker_failure(c.code, false), c.pdf);
    EXPECT_EQ(pdf_worker_failure(c.code, true), c.pdf_preview);
    EXPECT_EQ(html_worker_failure(c.code), c.html);
    EXPECT_EQ(office_worker_failure(c.code), c.office);
    EXPECT_EQ(media_worker_failure(c.code), c.media);
  }
}

}  // namespace
}  // namespace tavrin::app
