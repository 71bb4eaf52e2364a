// A vault's raw event log as a user or another program may have edited it: the input becomes one daily
// file, which the reader reads as recall and the digest do. Unreadable lines are skipped; every event
// read writes out as a line that reads back as the same event.
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/scratch_folder.hpp"
#include "memory/vault/raw_log.hpp"

namespace fs = std::filesystem;
namespace memory = tavrin::memory;

namespace {

// A folder of this process alone, emptied for each input.
const fs::path& raw_log_scratch() {
  static const tavrin::fuzz::ScratchFolder folder("raw-log");
  return folder.path();
}

std::vector<memory::LogEvent> read_file(const std::string& text) {
  std::error_code ec;
  fs::remove_all(raw_log_scratch(), ec);
  fs::create_directories(raw_log_scratch());
  std::ofstream(raw_log_scratch() / "2026-03-29.jsonl", std::ios::binary) << text;
  auto events = memory::read_log_events(raw_log_scratch());
  FUZZ_CHECK(events.has_value());
  return std::move(*events);
}

}  // namespace

TAVRIN_FUZZ_TARGET(raw_log) {
  const auto events = read_file(std::string(tavrin::fuzz::as_text(data, size)));
  std::string written;
  for (const memory::LogEvent& event : events) written += memory::log_event_line(event) + "\n";
  FUZZ_CHECK(read_file(written) == events);
  return 0;
}
