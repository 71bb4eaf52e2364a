// The PDF worker's body on a document from a chat: standard input is the document, standard output the
// text. An odd first byte asks for a 64-byte preview. Whatever the document, the worker ends with one of
// its exit statuses, writes at most its limit (the preview's, when asked) and writes only UTF-8.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "app/pdf.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

// The worker reads fd 0 and writes fd 1; both become in-memory files for one call, then are put back.
class Redirected {
 public:
  explicit Redirected(std::string_view input) {
    in_ = ::memfd_create("fuzz-pdf-in", MFD_CLOEXEC);
    out_ = ::memfd_create("fuzz-pdf-out", MFD_CLOEXEC);
    FUZZ_CHECK(in_ >= 0 && out_ >= 0);
    FUZZ_CHECK(::write(in_, input.data(), input.size()) == static_cast<ssize_t>(input.size()));
    FUZZ_CHECK(::lseek(in_, 0, SEEK_SET) == 0);
    saved_in_ = ::dup(0);
    saved_out_ = ::dup(1);
    ::fflush(stdout);
    ::dup2(in_, 0);
    ::dup2(out_, 1);
  }
  ~Redirected() {
    ::dup2(saved_in_, 0);
    ::dup2(saved_out_, 1);
    for (int fd : {saved_in_, saved_out_, in_, out_}) ::close(fd);
  }
  std::string output() const {
    std::string text;
    char buffer[65536];
    ssize_t n = 0;
    for (off_t at = 0; (n = ::pread(out_, buffer, sizeof buffer, at)) > 0; at += n) text.append(buffer, n);
    return text;
  }

 private:
  int in_ = -1, out_ = -1, saved_in_ = -1, saved_out_ = -1;
};

}  // namespace

TAVRIN_FUZZ_TARGET(pdf) {
  if (size == 0) return 0;
  const std::optional<std::uint64_t> preview = data[0] % 2 == 1 ? std::optional<std::uint64_t>(64) : std::nullopt;
  Redirected streams(tavrin::fuzz::as_text(data + 1, size - 1));
  const int status = tavrin::app::pdf_worker_main(preview);
  FUZZ_CHECK(status == 0 || status == 65 || status == 66 || status == 67 || status == 68 || status == 70 ||
             status == 71);
  const std::string text = streams.output();
  FUZZ_CHECK(text.size() <= (preview ? *preview : tavrin::app::kPdfMaxOutputBytes));
  FUZZ_CHECK(tavrin::is_valid_utf8(text));
  return 0;
}
