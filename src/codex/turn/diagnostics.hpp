// What a run's model requests did, for the failure report: the routing server joins each request of the
// agent runtime to the run of its chat thread (header "x-tavrin-thread-id") and records which backend and
// model served it, the upstream request ids and how far it got. Rendered as compact JSON when the run fails.
//
//   RunDiagnosticsHandle run = begin_run_diagnostics(registry, thread_id);         // the run owns it
//   auto tracker = track_routed_chat_request(*registry, "chat", request.headers);  // the routing server
//   if (tracker) set_chat_request_route(*tracker, "openai", "gpt-5");
//   std::string text = finish_run_diagnostics(run, "the turn failed");
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "codex/turn/chunk_sink.hpp"
#include "core/clock.hpp"
#include "core/locked_value.hpp"

namespace tavrin {
class HttpHeaders;
}

namespace tavrin::codex::turn {

struct RunDiagnostics;

// Turns a run failure into the redacted support-error value kept with the report. Until the status
// subsystem registers its recorder, the failure text is redacted and kept as a string.
using SupportErrorRecorder = std::function<nlohmann::json(std::string_view thread_id, std::string_view failure)>;

// The runs under way, by chat thread, for the routing server to join requests to, and the recorder of a
// failed run's support error. The program's is managed by the application: the agent runtime's state and
// the routing server's request tracking take it from there; a test makes its own.
class RunDiagnosticsRegistry {
 public:
  void set_support_error_recorder(SupportErrorRecorder recorder);
  SupportErrorRecorder support_error_recorder() const;
  // The program's exit has begun: a run that fails from then on was cut short by the quit, whatever the
  // runtime's end looked like to it.
  void mark_program_exiting() { program_exiting_.store(true); }
  bool program_exiting() const { return program_exiting_.load(); }

 private:
  friend struct RunRegistryAccess;

  mutable std::mutex mutex_;
  std::map<std::string, std::weak_ptr<RunDiagnostics>, std::less<>> runs_;  // guarded by mutex_
  LockedValue<SupportErrorRecorder> recorder_;
  std::atomic<bool> program_exiting_{false};
};

// Owns the run's record; dropping it ends the record's registration.
class RunDiagnosticsHandle {
 public:
  explicit RunDiagnosticsHandle(std::shared_ptr<RunDiagnostics> record);
  ~RunDiagnosticsHandle();
  RunDiagnosticsHandle(RunDiagnosticsHandle&&) noexcept;
  RunDiagnosticsHandle& operator=(RunDiagnosticsHandle&&) noexcept;
  RunDiagnosticsHandle(const RunDiagnosticsHandle&) = delete;
  RunDiagnosticsHandle& operator=(const RunDiagnosticsHandle&) = delete;

  const std::shared_ptr<RunDiagnostics>& record() const { return record_; }

 private:
  std::shared_ptr<RunDiagnostics> record_;
};

struct ChatRequestTracker {
  std::shared_ptr<RunDiagnostics> record;
  std::uint64_t sequence = 0;
};

// The record's times are read on `clock`.
// Registered in `registry` (none: the run is tracked by nobody and its failure kept as redacted text).
RunDiagnosticsHandle begin_run_diagnostics(std::shared_ptr<RunDiagnosticsRegistry> registry, std::string thread_id,
                                           std::shared_ptr<const Clock> clock = shared_real_clock());
void set_run_managed_workspace(const RunDiagnosticsHandle& handle, bool managed);
void set_run_turn_id(const RunDiagnosticsHandle& handle, std::string turn_id);
std::string run_diagnostics_id(const RunDiagnosticsHandle& handle);

// `kind` is "approval-review" for the runtime's automatic reviewer, whose requests are never recorded.
std::optional<ChatRequestTracker> track_routed_chat_request(RunDiagnosticsRegistry& registry, std::string_view kind,
                                                            const HttpHeaders& headers);
void set_chat_request_route(const ChatRequestTracker& tracker, std::string_view provider,
                            std::optional<std::string_view> model);
void record_chat_request_response(const ChatRequestTracker& tracker, std::uint16_t status,
                                  const HttpHeaders& headers, std::optional<std::string_view> model);
// One of the stage names; a terminal stage counts only after "streaming", and "http_error" is final.
void set_chat_request_stage(const ChatRequestTracker& tracker, std::string_view stage);

// The record with the failure as compact JSON text, keys in byte order. Once the registry's program is
// exiting, the cause says that Tavrin quit rather than what the runtime's end looked like.
std::string finish_run_diagnostics(const RunDiagnosticsHandle& handle, std::string_view failure);

// What a run's model request last did, as far as the record knows.
struct RequestFacts {
  std::optional<std::string> provider;  // the backend the routing server chose
  std::optional<std::uint16_t> status;  // the upstream answer's HTTP status
  std::string stage;
};

// Why the run failed in a user's words: which provider or download, what happened, and the setting or
// step that mends it. None when the failure text says nothing a user can act on. Built only from fixed
// sentences, host names and status codes, never from the failure's own words, which may hold secrets.
std::optional<std::string> run_failure_cause(std::string_view failure, const std::optional<RequestFacts>& last);
// The sentence the model gateway answered, out of the agent runtime's wrapping of it ("unexpected status
// 502 Bad Gateway: backend error: <sentence>, url: <the gateway's address>"); none when the text is not
// such an answer, or its body is not the gateway's.
std::optional<std::string> gateway_sentence(std::string_view failure);

// A run's failure as the user reads it where no chat shows the report, for a failure that is the agent
// runtime's wrapping of the gateway's answer: the cause the rendered report would carry when the run's
// record (none: no record) knows of its requests, else the gateway's own sentence. None for any other
// text, which stays as it is.
std::optional<std::string> run_failure_sentence(const RunDiagnosticsHandle* handle, std::string_view failure);

// Plain identifiers only: printable ASCII without spaces, at most `limit` bytes, not shaped like a key,
// session token, web token, path or URL.
bool is_safe_diagnostic_value(std::string_view text, std::size_t limit);
std::optional<std::string> sanitize_diagnostic_value(std::string_view text);


// The chat path's sink: "error" chunks carry the rendered diagnostics; the turn id is recorded.
class DiagnosticsChunkSink : public RunChunkSink {
 public:
  DiagnosticsChunkSink(RunChunkSink& inner, const RunDiagnosticsHandle& handle) : inner_(inner), handle_(handle) {}
  void push_chunk(UiChunk chunk) override;
  void turn_started(std::string turn_id) override;

 private:
  RunChunkSink& inner_;
  const RunDiagnosticsHandle& handle_;
};

}  // namespace tavrin::codex::turn
