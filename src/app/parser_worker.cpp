#include "app/parser_worker.hpp"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace tavrin::app {
namespace {

enum class WorkerArgs { none, preview_bytes, office_kind, one_any };

// Recognition of a worker flag F ("--extract-pdf=1"), F' being F without "=1": F' alone or F'=<other> is
// the mode spelled wrong (64); F with the right further arguments is the mode; anything else is not it.
std::optional<int> recognise_worker(std::span<const std::string> args, std::string_view flag,
                                    WorkerArgs further) {
  if (args.empty()) return std::nullopt;
  const std::string_view bare = flag.substr(0, flag.size() - 2);
  const std::string& first = args[0];
  if (first == bare) return kWorkerMalformed;
  if (!(first.size() > bare.size() && first.starts_with(bare) && first[bare.size()] == '=')) {
    return std::nullopt;
  }
  if (first != flag) return kWorkerMalformed;
  const auto rest = args.subspan(1);
  bool ok = false;
  switch (further) {
    case WorkerArgs::none:
      ok = rest.empty();
      break;
    case WorkerArgs::preview_bytes: {
      if (rest.empty()) {
        ok = true;
      } else if (rest.size() == 1 && rest[0].starts_with("--preview-bytes=")) {
        const std::string_view digits = std::string_view(rest[0]).substr(16);
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        ok = ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && value >= 1 &&
             value <= 33'554'432;
      }
      break;
    }
    case WorkerArgs::office_kind:
      ok = rest.size() == 1 && (rest[0] == "docx" || rest[0] == "pptx" || rest[0] == "xlsx");
      break;
    case WorkerArgs::one_any:
      ok = rest.size() == 1;
      break;
  }
  if (!ok) return kWorkerMalformed;
  // The parsers themselves are not part of this build yet: the launcher reads 70 as a worker failure.
  std::fprintf(stderr, "[extract] %s: this extraction worker is not available in this build yet\n",
               std::string(bare).c_str());
  return kWorkerIoFailure;
}

}  // namespace

std::optional<int> run_pdf_worker_mode(std::span<const std::string> args) {
  return recognise_worker(args, "--extract-pdf=1", WorkerArgs::preview_bytes);
}
std::optional<int> run_html_worker_mode(std::span<const std::string> args) {
  return recognise_worker(args, "--extract-html=1", WorkerArgs::none);
}
std::optional<int> run_office_worker_mode(std::span<const std::string> args) {
  return recognise_worker(args, "--extract-office=1", WorkerArgs::office_kind);
}
std::optional<int> run_media_worker_mode(std::span<const std::string> args) {
  return recognise_worker(args, "--prepare-media=1", WorkerArgs::one_any);
}

}  // namespace tavrin::app
