#include "app/parser_worker.hpp"

#include <pthread.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <map>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/pdf.hpp"
#include "chat/attachment_policy.hpp"
#include "chat/attachment_workers.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "web/html_worker.hpp"

namespace tavrin::app {
namespace {

// --- Child side ----------------------------------------------------------------------------------

constexpr size_t kWorkerStackBytes = 8'388'608;

struct WorkerThread {
  std::function<std::optional<int>()> body;
  std::optional<int> code;
  bool panicked = false;
};

void* run_worker_thread(void* arg) {
  auto* worker = static_cast<WorkerThread*>(arg);
  try {
    worker->code = worker->body();
  } catch (...) {
    worker->panicked = true;
  }
  return nullptr;
}

// Runs a worker body on its own thread with a large stack (parsers recurse) and turns the outcome into
// the process's exit status.
int run_worker_frame(const char* thread_name, std::function<std::optional<int>()> body) {
  (void)platform::suppress_crash_reports();
  // Nothing a hostile document reaches may gain privileges through an exec.
  (void)::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  // A launcher that stopped reading must show up as a failed write (70), not kill the worker.
  ::signal(SIGPIPE, SIG_IGN);

  WorkerThread worker{std::move(body), std::nullopt, false};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return kWorkerIoFailure;
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, kWorkerStackBytes) == 0 &&
                       pthread_create(&thread, &attr, run_worker_thread, &worker) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return kWorkerIoFailure;
  // Thread names hold 15 bytes; a longer one is cut to fit.
  (void)pthread_setname_np(thread, std::string(thread_name).substr(0, 15).c_str());
  if (pthread_join(thread, nullptr) != 0) return kWorkerIoFailure;

  if (worker.panicked) return kWorkerPanicked;
  if (!worker.code) return 0;
  return *worker.code;
}

enum class WorkerArgs { none, preview_bytes, office_kind, one_any };

struct Recognised {
  std::optional<int> exit_code;                // malformed: 64
  std::span<const std::string> further = {};  // accepted: the arguments after the flag
};

// Recognition of a worker flag F ("--extract-pdf=1"), F' being F without "=1": F' alone or F'=<other> is
// the mode spelled wrong (64); F with the right further arguments is the mode; anything else is not it.
std::optional<Recognised> recognise_worker(std::span<const std::string> args, std::string_view flag,
                                           WorkerArgs further) {
  if (args.empty()) return std::nullopt;
  const std::string_view bare = flag.substr(0, flag.size() - 2);
  const std::string& first = args[0];
  if (first == bare) return Recognised{kWorkerMalformed};
  if (!(first.size() > bare.size() && first.starts_with(bare) && first[bare.size()] == '=')) {
    return std::nullopt;
  }
  if (first != flag) return Recognised{kWorkerMalformed};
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
             value <= kPdfExtractionOutputLimit;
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
  if (!ok) return Recognised{kWorkerMalformed};
  return Recognised{std::nullopt, rest};
}

}  // namespace

std::optional<int> run_pdf_worker_mode(std::span<const std::string> args) {
  auto recognised = recognise_worker(args, "--extract-pdf=1", WorkerArgs::preview_bytes);
  if (!recognised) return std::nullopt;
  if (recognised->exit_code) return recognised->exit_code;
  std::optional<uint64_t> preview;
  if (!recognised->further.empty()) {
    const std::string_view digits = std::string_view(recognised->further[0]).substr(16);
    uint64_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    preview = value;
  }
  return run_worker_frame("pdf-parser", [preview]() -> std::optional<int> { return pdf_worker_main(preview); });
}

std::optional<int> run_pdf_render_worker_mode(std::span<const std::string> args) {
  auto recognised = recognise_worker(args, "--render-pdf=1", WorkerArgs::none);
  if (!recognised) return std::nullopt;
  if (recognised->exit_code) return recognised->exit_code;
  return run_worker_frame("pdf-renderer", [] { return std::optional<int>(pdf_render_worker_main()); });
}

std::optional<int> run_html_worker_mode(std::span<const std::string> args) {
  auto recognised = recognise_worker(args, "--extract-html=1", WorkerArgs::none);
  if (!recognised) return std::nullopt;
  if (recognised->exit_code) return recognised->exit_code;
  return run_worker_frame("html-parser", [] { return web::run_html_extraction_worker(); });
}

std::optional<int> run_office_worker_mode(std::span<const std::string> args) {
  auto recognised = recognise_worker(args, "--extract-office=1", WorkerArgs::office_kind);
  if (!recognised) return std::nullopt;
  if (recognised->exit_code) return recognised->exit_code;
  static const std::map<std::string, std::string, std::less<>> kEntries = {
      {"docx", "word/document.xml"}, {"pptx", "ppt/slides/"}, {"xlsx", "xl/sharedStrings.xml"}};
  const std::string entry = kEntries.find(recognised->further[0])->second;
  return run_worker_frame("office-parser", [entry] { return chat::office_worker_main(entry); });
}

std::optional<int> run_media_worker_mode(std::span<const std::string> args) {
  auto recognised = recognise_worker(args, "--prepare-media=1", WorkerArgs::one_any);
  if (!recognised) return std::nullopt;
  if (recognised->exit_code) return recognised->exit_code;
  const std::string extension = recognised->further[0];
  return run_worker_frame("attachment-media", [extension] { return chat::media_worker_main(extension); });
}

}  // namespace tavrin::app
