// The PDF worker: runs inside the executable's PDF worker mode, reads a PDF from standard input and
// writes its plain text to standard output. Before any text is rendered, every page's Form XObject graph
// is walked with a depth limit, a per-page expansion budget and a cycle check, so a hostile document
// cannot make the renderer recurse without end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::app {

inline constexpr uint64_t kPdfMaxInputBytes = 52'428'800;
inline constexpr uint64_t kPdfMaxOutputBytes = 33'554'432;
inline constexpr int kFormXObjectMaxDepth = 64;
inline constexpr uint32_t kFormXObjectPageBudget = 10'000;

// The PDF worker's output: a buffer in front of `out`, cut at `limit` bytes. A preview keeps the
// longest whole-character prefix that fits; a full extraction keeps nothing of the chunk that overflows.
class LimitedTextSink {
 public:
  using Output = std::function<Status(std::string_view)>;
  static constexpr size_t kBufferBytes = 8192;

  LimitedTextSink(Output out, std::optional<uint64_t> preview_limit);

  // Fails with "PDF output limit exceeded" once a chunk does not fit (and then sets limit_reached), or
  // with "PDF output is not UTF-8" when a preview must cut a chunk that is not UTF-8.
  [[nodiscard]] Status write(std::string_view chunk);
  [[nodiscard]] Status flush();

  bool limit_reached() const { return limit_reached_; }
  uint64_t written() const { return written_; }

 private:
  [[nodiscard]] Status buffer(std::string_view bytes);

  Output out_;
  std::string buffer_;
  uint64_t limit_;
  uint64_t written_ = 0;
  bool preview_;
  bool limit_reached_ = false;
};

// The worker body: exit status 0 (text written), 65 not parsed or not decrypted, 66 Form XObject graph
// over its limits, 67 input over 50 MiB, 68 text over 32 MiB, 70 input or output failed, 71 the text
// was cut at the preview limit.
int pdf_worker_main(std::optional<uint64_t> preview_limit);

// The rendering worker body: the first page drawn 2550 pixels wide (its height in proportion, at least one
// pixel) as a binary greyscale PGM image on standard output, for text recognition of scanned pages. Exit
// status 0 (image written), 65 not parsed, not decrypted or without pages, 66 Form XObject graph over its
// limits, 67 input over 50 MiB, 68 image over 32 MiB, 70 input or output failed.
int pdf_render_worker_main();

}  // namespace tavrin::app
