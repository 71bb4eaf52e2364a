// The two streaming relays of the gateway. The chat-completions relay turns a backend's event lines into
// the caller's "data: " events and ends them with "data: [DONE]"; the Responses relay passes a backend's
// bytes through unchanged while it reads token usage on the side. Both pass each upstream chunk on as soon
// as it arrives, apply the ChatGPT backend's idle time-out and write the request's usage row once, before
// their last text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/http_server.hpp"
#include "core/runtime.hpp"
#include "models/providers/chat_wire.hpp"
#include "models/routing/backends/cloud_backend.hpp"
#include "models/routing/codex/complete.hpp"
#include "models/routing/relay_timings.hpp"
#include "models/routing/decision.hpp"
#include "models/routing/metrics.hpp"
#include "models/routing/usage.hpp"

namespace tavrin::models::routing {

class RoutedRequestTracker;

// Every upstream request of the gateway may take this long, body included.
inline constexpr std::chrono::seconds kUpstreamRequestLimit{3600};
inline constexpr std::string_view kSignInRequired =
    "personal_sign_in_required: Sign in to resume automations and cloud access.";

// Only tab and visible ASCII: a header value the gateway may read or pass on.
bool is_header_text(std::string_view value);

// The longest upstream line either relay holds while waiting for its line feed.
inline constexpr std::size_t kMaxRelayLine = 1'048'576;
// Largest whole answer held back to be rewritten; a larger one passes through unchanged.
inline constexpr std::size_t kMaxHeldReply = 16 * 1'048'576;
inline constexpr std::string_view kDoneMarker = "data: [DONE]\n\n";

// The next piece of an upstream body, nullopt at its end; with a wait, timeout_error() when none arrives
// within it. A reader that keeps to the wait itself (an HTTP body's does, see HttpBodyStream::next_within)
// costs no time-out race around each read; any other reader gets one.
class UpstreamReader {
 public:
  using Piece = Result<std::optional<std::string>>;
  using Wait = std::optional<std::chrono::steady_clock::duration>;
  using Read = std::function<Task<Piece>()>;
  using ReadWithin = std::function<Task<Piece>(Wait)>;
  using AtHand = std::function<std::optional<Piece>()>;

  UpstreamReader() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, UpstreamReader> && std::is_invocable_r_v<Task<Piece>, F&>)
  UpstreamReader(F read) : read_(std::move(read)) {}
  static UpstreamReader keeping_its_wait(ReadWithin read, AtHand at_hand = {});

  Task<Piece> operator()(Wait within = std::nullopt) const;
  // The next piece when the upstream has sent it already, without waiting; nothing while it has still to
  // arrive, and always nothing from a reader that cannot tell.
  std::optional<Piece> at_hand() const;
  explicit operator bool() const { return read_ || read_within_; }

 private:
  Read read_;
  ReadWithin read_within_;
  AtHand at_hand_;
};
UpstreamReader upstream_reader(HttpBodyStream stream);
UpstreamReader empty_upstream();
// The answer with each place where `secret` stands whole (no letter, digit, '-' or '_' right before or after
// it) replaced by "[redacted]", across the pieces it arrives in: a tail that may begin the secret is held
// until the next piece or the end, everything else passes on at once.
UpstreamReader redacting_upstream(UpstreamReader rest, std::string secret);
// `text` with each place where `secret` stands whole replaced by "[redacted]", by the same rule; an empty
// secret changes nothing.
std::string redact_whole_key(std::string_view text, std::string secret);

struct UpstreamChunkResult {
  enum class Kind { chunk, end, error };
  Kind kind = Kind::end;
  std::string bytes;       // chunk
  bool timed_out = false;  // error
  std::string error_text;  // error
};

// How long a relay waits for the next upstream chunk; the time-out text names the nominal limit, whatever
// a test shortened the wait to.
struct StreamIdleLimit {
  std::chrono::milliseconds wait;
  int nominal_seconds = 0;
};
// The ChatGPT backend's limits (300 s before the first chunk, 120 s after), from its timings record.
StreamIdleLimit codex_first_chunk_idle(const codex::CodexStreamTimings& timings = {});
StreamIdleLimit codex_later_chunk_idle(const codex::CodexStreamTimings& timings = {});

// The two idle limits of one relayed stream: before the first upstream chunk, and between later ones.
struct StreamIdleLimits {
  StreamIdleLimit first;
  StreamIdleLimit later;
};
StreamIdleLimits codex_idle_limits(const codex::CodexStreamTimings& timings = {});
// A provider's or the maker cloud's stream: silent upstreams are cut as in a whole cloud completion
// (300 s before the first chunk, 120 s after), from the same timings record.
StreamIdleLimits cloud_idle_limits(const backends::CloudStreamTimings& timings);

// Waits for the next upstream item, at most `idle` when given; a time-out is an error whose text is
// "upstream stream: no data for <nominal seconds>s".
Task<UpstreamChunkResult> next_upstream_chunk(const UpstreamReader& upstream, std::optional<StreamIdleLimit> idle);

// Whether `error` ends a wait the gateway bounded itself (not a time-out the upstream's client reported).
bool is_idle_expiry(const Error& error);
// An upstream that fell silent before its relay took it over: the first read gives that expiry, which a
// relay with idle limits ends as it ends any silent stream.
UpstreamReader expired_upstream();

// An error status's body, waited for as a relay waits for a stream's chunks and kept up to the usual cap;
// a read that breaks leaves the text empty.
struct ErrorBody {
  std::string text;
  bool began = false;        // a first chunk arrived
  bool fell_silent = false;  // an idle limit ran out before the end
};
Task<ErrorBody> read_error_body_within(HttpBodyStream& stream, std::optional<StreamIdleLimits> idle);

// Awaits an upstream's response head, at most the first idle limit of its stream when it has one: a
// provider that sends no head is as silent as one that sends no chunk.
template <class T>
Task<Result<T>> upstream_head(Task<Result<T>> opening, std::optional<StreamIdleLimits> idle) {
  if (!idle) co_return co_await std::move(opening);
  co_return co_await with_timeout(std::move(opening), idle->first.wait);
}

using providers::sse_error_event;
using providers::take_complete_lines;

struct ChatRelaySetup {
  RequestMetrics metrics{};
  MetricsSink sink{};
  UpstreamReader upstream{};
  std::optional<StreamIdleLimits> idle{};  // none for the on-device server
  bool responses_events = false;                       // upstream lines are Responses events
  std::optional<std::string> final_text{};             // an answer prepared whole; the upstream is then empty
  // The maker cloud's outcome tracker: fed every JSON payload, told when the stream ended normally.
  providers::ChunkObserver outcome_tracker{};
  std::function<void()> note_cloud_success{};
  // The router's clock, which the latency is measured on.
  std::shared_ptr<const Clock> clock = shared_real_clock();
  // Where the latency counts from: when the upstream's head arrived; none: when the relay is built.
  std::optional<std::chrono::steady_clock::time_point> started_at{};
};

// One streamed chat completion. next() gives the caller's next text, or nullopt at the end; it never
// fails: upstream failures become an error event followed by the end marker.
class ChatStreamRelay {
 public:
  explicit ChatStreamRelay(ChatRelaySetup setup);
  Task<std::optional<std::string>> next();
  // What next() would give from what the upstream has sent already, without waiting for more; nothing when
  // that holds no text for the caller yet.
  Task<std::optional<std::string>> next_at_hand();
  // Whether next_at_hand may give a text: false when it surely gives nothing, as it most often does, so that
  // the caller needs no task to hear so. A piece it finds is kept for the next read.
  bool has_at_hand();
  // The text next() gave last was the stream's last.
  bool finished() const { return finished_; }

 private:
  Task<std::optional<std::string>> pull(bool at_hand_only);
  // Appends the caller text for one upstream line; answers whether the stream is done.
  bool forward_line(std::string_view line, std::string& out);
  // Stores the row; the last text waits for it.
  Task<void> finish();
  void note_normal_end();

  ChatRelaySetup setup_;
  std::optional<StreamIdleLimit> idle_timeout_;  // the limit of the next wait
  std::string line_buffer_;
  std::optional<UpstreamReader::Piece> held_;  // taken by has_at_hand, read first
  std::chrono::steady_clock::time_point started_at_;
  UsagePair usage_{0, 0};
  bool finished_ = false;
};

struct ResponsesRelaySetup {
  RequestMetrics metrics{};
  MetricsSink sink{};
  UpstreamReader upstream{};
  std::optional<std::string> content_type{};  // the upstream's, as received
  std::optional<StreamIdleLimits> idle{};      // none for the on-device server
  // For an answer that is no event stream: given the whole body, what goes out in its place, or nothing to
  // send the backend's bytes unchanged. With it set the body is held until the upstream ends.
  std::function<std::optional<std::string>(std::string_view)> whole_body_rewrite{};
  // Hears of the events that end the response and of how the body ended.
  std::shared_ptr<RoutedRequestTracker> tracker{};
  // The maker cloud's outcome tracker, fed every event the relay reads.
  providers::ChunkObserver cloud_events{};
  // The router's clock, which the latency is measured on.
  std::shared_ptr<const Clock> clock = shared_real_clock();
  // When the upstream's head arrived, which the latency counts from; none: when the relay is made. An answer
  // read before its relay is made (held whole, or looked at for an overflow) counts its reading too.
  std::optional<std::chrono::steady_clock::time_point> started_at{};
  // How long the event that ends the response waits for the upstream's end (RelayTimings::end_hold).
  std::chrono::milliseconds end_hold{5};
};

// One relayed Responses body. next() gives the upstream's chunks unchanged, then nullopt; an upstream
// failure (or the idle time-out) is given as the error, so the caller's body fails there.
class ResponsesStreamRelay {
 public:
  explicit ResponsesStreamRelay(ResponsesRelaySetup setup);
  Task<Result<std::optional<std::string>>> next();
  // The chunks the upstream has sent already, joined, taken without waiting (empty when none has, or while
  // the answer is held for its rewrite); an end or failure met on the way is left to next().
  std::string take_at_hand();
  // take_at_hand() came to the upstream's normal end: the next next() ends the relay without waiting (and
  // gives a held answer, if any).
  bool ends_at_hand() const {
    return met_at_hand_ && met_at_hand_->kind == UpstreamChunkResult::Kind::end;
  }

  bool is_event_stream() const { return event_stream_; }

  // An event that ends the response ("response.completed", "response.failed", "response.incomplete" or
  // "error") has gone by and nothing has been waited for since.
  bool ended_by_event() const { return ended_by_event_; }
  // After such an event: waits at most `end_hold` for what the upstream sends next without giving up the
  // read, and gives what came (with everything then at hand) so it leaves in the same write; an end met on
  // the way makes ends_at_hand() true. A read still open afterwards is the one the next next() finishes.
  Task<std::string> hold_for_end();

  struct PendingRead;

 private:
  void inspect_responses_bytes(std::string_view chunk);
  void inspect_line(std::string_view line);
  void inspect_responses_event(const nlohmann::json& event);
  void finish_responses_inspection();
  // The prefilled row with the usage read and the latency so far.
  RequestMetrics finish_responses_metrics() const;
  Task<void> write_row();
  // The upstream's end or failure: the usage row, then a held answer (rewritten) or the failure.
  Task<Result<std::optional<std::string>>> finish_relay(const UpstreamChunkResult& item);

  ResponsesRelaySetup setup_;
  bool event_stream_ = false;
  std::optional<StreamIdleLimit> idle_timeout_;
  std::string line_buffer_;
  std::optional<std::string> body_buffer_;
  std::optional<std::string> held_body_;  // the whole answer while `whole_body_rewrite` waits for its end
  std::optional<UpstreamChunkResult> met_at_hand_;  // the end or failure take_at_hand() came to
  std::shared_ptr<PendingRead> pending_;  // the upstream read hold_for_end() left open
  bool ended_by_event_ = false;
  bool line_too_long_ = false;
  std::chrono::steady_clock::time_point started_at_;
  UsagePair usage_{0, 0};
  bool finished_ = false;
};

// The caller's response body over a relay.
HttpStreamProducer chat_relay_body(std::shared_ptr<ChatStreamRelay> relay);
HttpStreamProducer responses_relay_body(std::shared_ptr<ResponsesStreamRelay> relay);

// Answers a routed "/v1/chat/completions" request on the decided backend. A request with "stream": true
// gets status 200 and an event stream relayed from the backend (a backend's error status becomes one
// error event, so that the caller's client raises it); any other gets one chat.completion object, or the
// backend error answer. Every answered request writes one usage row through `sink`; a failed completion
// or upstream open writes none. `timings` limit how long a provider's stream may stay silent.
Task<HttpResponse> relay_cloud_stream(RoutedRequest decision, nlohmann::json body, MetricsSink sink,
                                      RelayTimings timings = {});
// The same for a decision that carries the body's parts already (take_request_parts); `stream` is whether
// the body asked for "stream": true. The decision stays in the caller's frame, which awaits this at once:
// a copy in this one would cost a request two moves of every part.
Task<HttpResponse> relay_routed_chat(const RoutedRequest& decision, bool stream, MetricsSink sink,
                                     RelayTimings timings = {});

// The idle limits of a relayed stream from `backend`: the ChatGPT backend's or a cloud provider's from
// `timings`, none for the on-device server.
std::optional<StreamIdleLimits> relay_idle_limits(const RouteBackend& backend, const RelayTimings& timings);

// The gateway's answer to a backend that could not be reached: the maker cloud's sign-in texts give 403
// with the sign-in-required body, anything else 502 with the router error.
HttpResponse backend_failure_reply(std::string_view provider_id, std::string_view text);

}  // namespace tavrin::models::routing
