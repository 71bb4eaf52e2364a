// The computer-use debug log: the structured records of the harness, the synthesis and the replays, each
// one sealed line of the writer's file. The writer travels in the services of its users (HarnessServices,
// ToolCallRoad, SynthesisServices, ReplayServices); without one every record is dropped.
//
//   debug_log_record(harness.debug_log, "model_call", {{"task", label}, {"ok", true}});
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace tavrin::cua {

// Writes each record line as {"key_id": …, "value": <sealed Base64 of the line>} and a line feed.
class DebugLogWriter {
 public:
  // `seal` turns the Base64 text into the sealed-value text; the file is appended to. `clock` stamps the
  // records' "ts".
  DebugLogWriter(std::string key_id, std::function<Result<std::string>(std::string_view)> seal, std::FILE* file,
                 std::shared_ptr<const tavrin::Clock> clock = shared_real_clock());
  ~DebugLogWriter();
  DebugLogWriter(const DebugLogWriter&) = delete;
  DebugLogWriter& operator=(const DebugLogWriter&) = delete;

  // One whole record line; "Cannot encrypt log record" when sealing fails. Once closed, nothing is
  // written and nothing fails.
  [[nodiscard]] Status write_line(std::string line);
  // Closes the file: the log is over.
  void close();
  // True the first time it is asked only: a writer that fails says so once, not at every record.
  bool first_failure() { return !failed_.exchange(true); }
  const tavrin::Clock& clock() const { return *clock_; }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  const std::string key_id_;
  const std::function<Result<std::string>(std::string_view)> seal_;
  std::FILE* file_;      // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
  const std::shared_ptr<const tavrin::Clock> clock_;
};

// A writer that seals with `key_id`'s credential key under `associated_data`.
std::function<Result<std::string>(std::string_view)> credential_sealer(std::string key_id,
                                                                        std::string associated_data);

// {"ts": ms since the epoch, "kind": kind, …fields} with keys in byte order, to `log` (none: dropped);
// fields that are not an object add nothing. Never fails.
void debug_log_record(const std::shared_ptr<DebugLogWriter>& log, std::string_view kind, nlohmann::json fields);
// An "end" record, then the log is closed: later records to it are dropped.
void end_debug_log(const std::shared_ptr<DebugLogWriter>& log);

}  // namespace tavrin::cua
