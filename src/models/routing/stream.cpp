#include "models/routing/stream.hpp"

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "models/providers/completion_backend.hpp"
#include "models/providers/provider_urls.hpp"
#include "models/routing/backends/local_backend.hpp"
#include "models/routing/codex/complete.hpp"
#include "models/routing/codex/events.hpp"
#include "models/routing/codex/request.hpp"
#include "models/routing/completion.hpp"
#include "models/routing/request_json.hpp"
#include "models/routing/request_tracking.hpp"
#include "models/routing/maker_cloud.hpp"
#include "models/routing/server.hpp"

namespace tavrin::models::routing {
namespace {

// The text with every byte that is not UTF-8 replaced, in `kept`; an ASCII text (nearly every relayed
// line) is read where it is, without a copy.
std::string_view as_utf8(std::string_view text, std::string& kept) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return text;
  kept = lossy_utf8(text);
  return kept;
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto value = parse_request_json(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Whether a JSON text may hold one of `names`: it spells one out, or it escapes characters, which may spell
// anything. A relayed event that may not is forwarded without being parsed.
bool may_mention(std::string_view text, std::initializer_list<std::string_view> names) {
  if (text.find("\\u") != std::string_view::npos) return true;
  return std::any_of(names.begin(), names.end(),
                     [text](std::string_view name) { return text.find(name) != std::string_view::npos; });
}

Task<Status> pump_chat(std::shared_ptr<ChatStreamRelay> relay, HttpStreamWriter& writer) {
  for (;;) {
    std::optional<std::string> text = co_await relay->next();
    if (!text) co_return Status{};
    // Events that arrived meanwhile go in the same write.
    while (!relay->finished() && relay->has_at_hand()) {
      std::optional<std::string> more = co_await relay->next_at_hand();
      if (!more) break;
      *text += *more;
    }
    // The end marker leaves with the body's end, in one write.
    if (relay->finished()) co_return co_await writer.write_last(*text);
    // A caller that went away ends the relay; nothing more is read upstream.
    if (Status written = co_await writer.write(*text); !written) co_return written;
  }
}

Task<Status> pump_responses(std::shared_ptr<ResponsesStreamRelay> relay, HttpStreamWriter& writer) {
  for (;;) {
    Result<std::optional<std::string>> chunk = co_await relay->next();
    // Failing the producer leaves the caller's body without its last chunk: it sees the cut.
    if (!chunk) co_return fail(chunk.error().add_context("upstream stream"));
    if (!*chunk) co_return Status{};
    // Chunks that arrived meanwhile go in the same write.
    **chunk += relay->take_at_hand();
    if (relay->ended_by_event()) **chunk += co_await relay->hold_for_end();
    // The body's end leaves with its last event, in one write: a client that stops reading at the last
    // event then finds its answer ended and keeps the connection.
    if (relay->ends_at_hand()) {
      Result<std::optional<std::string>> rest = co_await relay->next();
      if (rest && *rest) **chunk += **rest;
      co_return co_await writer.write_last(**chunk);
    }
    if (Status written = co_await writer.write(**chunk); !written) co_return written;
  }
}

}  // namespace

bool is_header_text(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

UpstreamReader UpstreamReader::keeping_its_wait(ReadWithin read, AtHand at_hand) {
  UpstreamReader reader;
  reader.read_within_ = std::move(read);
  reader.at_hand_ = std::move(at_hand);
  return reader;
}

std::optional<UpstreamReader::Piece> UpstreamReader::at_hand() const {
  if (!at_hand_) return std::nullopt;
  return at_hand_();
}

Task<UpstreamReader::Piece> UpstreamReader::operator()(Wait within) const {
  if (read_within_) return read_within_(within);
  if (within) return with_timeout(read_(), *within);
  return read_();
}

UpstreamReader upstream_reader(HttpBodyStream stream) {
  // A relay ends at the stream's end marker, usually just before the upstream's last bytes arrive; letting
  // them arrive keeps the connection for the next request instead of cutting it.
  std::shared_ptr<HttpBodyStream> shared(new HttpBodyStream(std::move(stream)), [](HttpBodyStream* left) {
    std::move(*left).finish_in_background();
    delete left;
  });
  return UpstreamReader::keeping_its_wait(
      [shared](UpstreamReader::Wait within) { return within ? shared->next_within(*within) : shared->next(); },
      [shared] { return shared->next_at_hand(); });
}

// The readers that answer at once keep to any wait by themselves: a time-out raced against such a read
// only costs the cancelled timer.
UpstreamReader empty_upstream() {
  return UpstreamReader::keeping_its_wait([](UpstreamReader::Wait) -> Task<UpstreamReader::Piece> {
    co_return std::optional<std::string>();
  });
}

namespace {

bool is_key_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A key met inside a longer word is left alone: a short stand-in key ("x", "none") would otherwise take
// letters out of every error's words and codes ("context_length_exceeded"), which the agent runtime reads.
// A provider may send its body in pieces cut anywhere, so the key is looked for across their joins.
class KeyRedaction {
 public:
  explicit KeyRedaction(std::string key) : key_(std::move(key)) {}

  // What of the text so far can pass on, the key replaced; a tail that may still turn out to be the key
  // (its start, or the whole key awaiting the byte after it) is kept for the next piece unless `last`.
  std::string pass(std::string_view piece, bool last) {
    std::string text = std::exchange(held_, std::string());
    text.append(piece);
    const auto joined = [&](std::size_t at) { return is_key_character(at > 0 ? text[at - 1] : before_); };
    std::string out;
    std::size_t from = 0;
    std::size_t keep = text.size();
    for (std::size_t at = text.find(key_); at != std::string::npos; at = text.find(key_, at + 1)) {
      if (at < from || joined(at)) continue;
      const std::size_t end = at + key_.size();
      if (end == text.size() && !last) {
        keep = at;
        break;
      }
      if (end < text.size() && is_key_character(text[end])) continue;
      out.append(text, from, at - from);
      out.append(kRedacted);
      from = end;
    }
    if (keep == text.size() && !last) {
      const std::size_t tail = std::min(text.size(), key_.size() - 1);
      for (std::size_t at = std::max(from, text.size() - tail); at < text.size(); ++at) {
        if (!joined(at) && std::string_view(key_).starts_with(std::string_view(text).substr(at))) {
          keep = at;
          break;
        }
      }
    }
    out.append(text, from, keep - from);
    if (keep > 0) before_ = text[keep - 1];
    held_ = text.substr(keep);
    return out;
  }

 private:
  const std::string key_;
  std::string held_;
  char before_ = '\0';  // the byte before `held_`; none yet at the start
};

struct Redacting {
  explicit Redacting(std::string key) : redaction(std::move(key)) {}
  KeyRedaction redaction;
  bool ended = false;
  std::optional<Error> failed;  // said once the held tail has gone out
};

Task<UpstreamReader::Piece> take_redacted(std::shared_ptr<Redacting> state, UpstreamReader rest,
                                          UpstreamReader::Wait within) {
  if (state->ended) co_return std::optional<std::string>();
  if (state->failed) co_return std::unexpected(*state->failed);
  for (;;) {
    UpstreamReader::Piece piece = co_await rest(within);
    if (piece && *piece) {
      std::string out = state->redaction.pass(**piece, false);
      if (!out.empty()) co_return std::optional<std::string>(std::move(out));
      continue;  // all of it may begin the key: what follows decides
    }
    std::string tail = state->redaction.pass({}, true);
    if (piece) {
      state->ended = true;
    } else {
      if (tail.empty()) co_return piece;
      state->failed = piece.error();
    }
    if (tail.empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(tail));
  }
}

}  // namespace

UpstreamReader redacting_upstream(UpstreamReader rest, std::string secret) {
  if (secret.empty()) return rest;
  auto state = std::make_shared<Redacting>(std::move(secret));
  return UpstreamReader::keeping_its_wait([state, rest = std::move(rest)](UpstreamReader::Wait within) {
    return take_redacted(state, rest, within);
  });
}

std::string redact_whole_key(std::string_view text, std::string secret) {
  if (secret.empty()) return std::string(text);
  return KeyRedaction(std::move(secret)).pass(text, true);
}

StreamIdleLimit codex_first_chunk_idle(const codex::CodexStreamTimings& timings) { return {timings.first_chunk, 300}; }
StreamIdleLimit codex_later_chunk_idle(const codex::CodexStreamTimings& timings) { return {timings.later_chunk, 120}; }
StreamIdleLimits codex_idle_limits(const codex::CodexStreamTimings& timings) {
  return {codex_first_chunk_idle(timings), codex_later_chunk_idle(timings)};
}

StreamIdleLimits cloud_idle_limits(const backends::CloudStreamTimings& timings) {
  return {{timings.first_piece, 300}, {timings.later_piece, 120}};
}

std::optional<StreamIdleLimits> relay_idle_limits(const RouteBackend& backend, const RelayTimings& timings) {
  if (std::holds_alternative<CodexBackend>(backend)) return codex_idle_limits(timings.codex);
  if (std::holds_alternative<ProviderBackend>(backend)) return cloud_idle_limits(timings.cloud);
  return std::nullopt;
}

namespace {

UpstreamChunkResult upstream_chunk_result(UpstreamReader::Piece item, const std::optional<StreamIdleLimit>& idle) {
  UpstreamChunkResult out;
  if (!item) {
    out.kind = UpstreamChunkResult::Kind::error;
    if (idle && is_idle_expiry(item.error())) {
      out.timed_out = true;
      out.error_text = fmt::format("upstream stream: no data for {}s", idle->nominal_seconds);
    } else {
      out.error_text = item.error().what();
    }
    return out;
  }
  if (!*item) return out;
  out.kind = UpstreamChunkResult::Kind::chunk;
  out.bytes = std::move(**item);
  return out;
}

}  // namespace

Task<UpstreamChunkResult> next_upstream_chunk(const UpstreamReader& upstream, std::optional<StreamIdleLimit> idle) {
  // Two awaits in one conditional expression are miscompiled by GCC 12; keep them apart.
  std::optional<std::chrono::steady_clock::duration> wait;
  if (idle) wait = idle->wait;
  Result<std::optional<std::string>> item = co_await upstream(wait);
  co_return upstream_chunk_result(std::move(item), idle);
}

bool is_idle_expiry(const Error& error) {
  const Error expired = timeout_error();
  return error.code() == expired.code() && error.message() == expired.message();
}

UpstreamReader expired_upstream() {
  return UpstreamReader::keeping_its_wait(
      [](UpstreamReader::Wait) -> Task<UpstreamReader::Piece> { co_return std::unexpected(timeout_error()); });
}

Task<ErrorBody> read_error_body_within(HttpBodyStream& stream, std::optional<StreamIdleLimits> idle) {
  ErrorBody body;
  const UpstreamReader reader = UpstreamReader::keeping_its_wait([&stream](UpstreamReader::Wait within) {
    return within ? stream.next_within(*within) : stream.next();
  });
  while (body.text.size() < providers::kMaxUpstreamErrorBody) {
    std::optional<StreamIdleLimit> wait;
    if (idle) wait = body.began ? idle->later : idle->first;
    UpstreamChunkResult item = co_await next_upstream_chunk(reader, wait);
    if (item.kind != UpstreamChunkResult::Kind::chunk) {
      body.fell_silent = item.timed_out;
      // A body cut off may have lost its message: a broken one counts as no body at all.
      if (item.kind == UpstreamChunkResult::Kind::error && !item.timed_out) body.text.clear();
      break;
    }
    body.began = true;
    body.text.append(item.bytes, 0, providers::kMaxUpstreamErrorBody - body.text.size());
  }
  co_return body;
}

namespace {

// A caller that went away (or a server that stops) cancels the pull that reads on its behalf; the read
// then fails with that cancellation, which is no failure of the backend's.
bool is_cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

// ChatStreamRelay

ChatStreamRelay::ChatStreamRelay(ChatRelaySetup setup)
    : setup_(std::move(setup)), started_at_(setup_.started_at ? *setup_.started_at : setup_.clock->monotonic_now()) {
  if (setup_.idle) idle_timeout_ = setup_.idle->first;
}

Task<void> ChatStreamRelay::finish() {
  co_await write_stream_metrics(setup_.sink, finish_stream_metrics(setup_.metrics, usage_, started_at_, *setup_.clock));
}

void ChatStreamRelay::note_normal_end() {
  if (setup_.note_cloud_success) setup_.note_cloud_success();
}

bool ChatStreamRelay::forward_line(std::string_view line, std::string& out) {
  // "event:", "id:", comments and "data:" without its space never reach the caller.
  if (!line.starts_with("data: ")) return false;
  const std::string_view payload = line.substr(6);
  const std::string_view key = trim_unicode_space(payload);
  if (key == "[DONE]") {
    out += kDoneMarker;
    return true;
  }
  if (!setup_.responses_events && !setup_.outcome_tracker && !may_mention(payload, {"usage", "timings"})) {
    out += "data: ";
    out += payload;
    out += "\n\n";
    return false;
  }
  // Only the usage members are read when nothing else looks at the chunk.
  std::optional<nlohmann::json> value;
  if (!setup_.responses_events && !setup_.outcome_tracker) value = read_plain_members(payload, {"usage", "timings"});
  if (!value) value = parse_json(payload);
  if (setup_.responses_events) {
    if (!value) return false;
    codex::CodexEventOutcome outcome = codex::parse_codex_events(*value);
    if (outcome.usage) usage_ = UsagePair{outcome.usage->first, outcome.usage->second};
    if (outcome.chunk) {
      out += "data: ";
      out += outcome.chunk->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      out += "\n\n";
    }
    if (outcome.final) {
      out += kDoneMarker;
      return true;
    }
    return false;
  }
  if (value) {
    if (auto usage = chunk_usage(*value)) usage_ = *usage;
    if (setup_.outcome_tracker) setup_.outcome_tracker(*value);
  }
  // Payloads go out byte for byte, never re-serialised.
  out += "data: ";
  out += payload;
  out += "\n\n";
  return false;
}

Task<std::optional<std::string>> ChatStreamRelay::next() { return pull(false); }

Task<std::optional<std::string>> ChatStreamRelay::next_at_hand() { return pull(true); }

bool ChatStreamRelay::has_at_hand() {
  if (setup_.final_text) return true;
  if (finished_) return false;
  if (!held_) held_ = setup_.upstream.at_hand();
  return held_.has_value();
}

Task<std::optional<std::string>> ChatStreamRelay::pull(bool at_hand_only) {
  if (setup_.final_text) {
    std::string text = std::move(*setup_.final_text);
    setup_.final_text.reset();
    finished_ = true;
    co_await finish();
    co_return text;
  }
  if (finished_) co_return std::nullopt;
  for (;;) {
    UpstreamChunkResult item;
    if (held_) {
      item = upstream_chunk_result(std::move(*held_), idle_timeout_);
      held_.reset();
    } else if (at_hand_only) {
      std::optional<UpstreamReader::Piece> piece = setup_.upstream.at_hand();
      if (!piece) co_return std::nullopt;
      item = upstream_chunk_result(std::move(*piece), idle_timeout_);
    } else {
      // The read is awaited here, with no task of its own around it: once per upstream piece.
      std::optional<std::chrono::steady_clock::duration> wait;
      if (idle_timeout_) wait = idle_timeout_->wait;
      Result<std::optional<std::string>> piece = co_await setup_.upstream(wait);
      item = upstream_chunk_result(std::move(piece), idle_timeout_);
    }
    if (item.kind == UpstreamChunkResult::Kind::chunk) {
      if (setup_.idle) idle_timeout_ = setup_.idle->later;
      if (line_buffer_.empty()) {
        line_buffer_ = std::move(item.bytes);
      } else {
        line_buffer_ += item.bytes;
      }
      std::string out;
      std::string replaced;
      const bool done = take_complete_lines(
          line_buffer_, [&](std::string_view line) { return forward_line(as_utf8(line, replaced), out); });
      if (done) {
        // The cloud's success counts before the row's write, which a caller that goes away may cut short.
        note_normal_end();
        finished_ = true;
        co_await finish();
        co_return out;
      }
      // A backend that never ends its line would grow the buffer without bound.
      if (line_buffer_.size() > kMaxRelayLine) {
        item.kind = UpstreamChunkResult::Kind::error;
        item.error_text = fmt::format("upstream stream: line longer than {} bytes", kMaxRelayLine);
        line_buffer_.clear();
        line_buffer_.shrink_to_fit();
        print_stderr_line(fmt::format("[routing] {} stream ended: {}", setup_.metrics.backend, item.error_text));
        finished_ = true;
        co_await finish();
        co_return out + sse_error_event("upstream_stream_error", item.error_text) + std::string(kDoneMarker);
      }
      if (!out.empty()) co_return out;
      continue;
    }
    if (item.kind == UpstreamChunkResult::Kind::end) {
      note_normal_end();
      finished_ = true;
      co_await finish();
      co_return std::string(kDoneMarker);
    }
    // Nobody reads on: the relay is dropped with no row, event or line.
    if (is_cancelled(co_await boost::asio::this_coro::cancellation_state)) {
      finished_ = true;
      co_return std::nullopt;
    }
    print_stderr_line(fmt::format("[routing] {} stream ended: {}", setup_.metrics.backend, item.error_text));
    finished_ = true;
    co_await finish();
    co_return sse_error_event(item.timed_out ? "stream_timeout" : "upstream_stream_error", item.error_text) +
        std::string(kDoneMarker);
  }
}

// ResponsesStreamRelay

ResponsesStreamRelay::ResponsesStreamRelay(ResponsesRelaySetup setup)
    : setup_(std::move(setup)), started_at_(setup_.started_at ? *setup_.started_at : setup_.clock->monotonic_now()) {
  event_stream_ = setup_.content_type && is_header_text(*setup_.content_type) &&
                  setup_.content_type->starts_with("text/event-stream");
  if (!event_stream_) body_buffer_.emplace();
  if (!event_stream_ && setup_.whole_body_rewrite) held_body_.emplace();
  // A JSON answer or an error body can fall silent as well as an event stream.
  if (setup_.idle) idle_timeout_ = setup_.idle->first;
}

// The upstream read a hold left open: filled by the task that reads, taken by the relay.
struct ResponsesStreamRelay::PendingRead {
  std::mutex mutex;
  std::optional<UpstreamChunkResult> item;  // guarded by mutex
  AsyncEvent ready;                         // set once item is

  std::optional<UpstreamChunkResult> take() {
    std::lock_guard lock(mutex);
    return std::exchange(item, std::nullopt);
  }
};

namespace {

Task<void> read_into(UpstreamReader upstream, std::optional<StreamIdleLimit> idle,
                     std::shared_ptr<ResponsesStreamRelay::PendingRead> pending) {
  UpstreamChunkResult item = co_await next_upstream_chunk(upstream, idle);
  {
    std::lock_guard lock(pending->mutex);
    pending->item = std::move(item);
  }
  pending->ready.set();
}

Task<UpstreamChunkResult> finish_read(std::shared_ptr<ResponsesStreamRelay::PendingRead> pending) {
  for (;;) {
    if (std::optional<UpstreamChunkResult> item = pending->take()) co_return std::move(*item);
    if (Status woke = co_await pending->ready.wait(); !woke) {
      if (std::optional<UpstreamChunkResult> item = pending->take()) co_return std::move(*item);
      UpstreamChunkResult failed;
      failed.kind = UpstreamChunkResult::Kind::error;
      failed.error_text = woke.error().what();
      co_return failed;
    }
  }
}

// A pause that a cancellation ends quietly: the hold below is cut short by the upstream's next piece in
// nearly every answer, and a timer that threw its cancellation would cost more than the whole hold.
Task<void> quiet_pause(std::chrono::milliseconds pause) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Waits for `ready` at most `pause`; either way the caller looks at what came.
Task<void> wait_at_most(const AsyncEvent& ready, std::chrono::milliseconds pause) {
  using namespace boost::asio::experimental::awaitable_operators;
  (void)co_await (ready.wait() || quiet_pause(pause));
}

// An event as the relay reads it: with no observer of the cloud's events, only the members it looks at.
std::optional<nlohmann::json> read_event(std::string_view text, bool observed) {
  if (!observed) {
    if (auto members = read_plain_members(text, {"type", "error", "usage", "response"})) return members;
  }
  return parse_json(text);
}

bool ends_the_response(const nlohmann::json& event) {
  if (!event.is_object()) return false;
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return false;
  const auto& name = type->get_ref<const std::string&>();
  return name == "response.completed" || name == "response.failed" || name == "response.incomplete" ||
         name == "error";
}

}  // namespace

Task<std::string> ResponsesStreamRelay::hold_for_end() {
  std::string out;
  if (!ended_by_event_) co_return out;
  ended_by_event_ = false;
  // The bytes after the last event are relayed as they come, so they are waited for rather than cut off;
  // the wait gives up without cancelling the read, which would abort the upstream's transfer. A few rounds
  // let a trailing marker and then the end arrive in reads of their own.
  for (int round = 0; round < 3; ++round) {
    if (finished_ || held_body_ || met_at_hand_ || pending_) co_return out;
    auto pending = std::make_shared<PendingRead>();
    const Executor executor = co_await boost::asio::this_coro::executor;
    spawn(executor, read_into(setup_.upstream, idle_timeout_, pending), "responses stream end");
    std::optional<UpstreamChunkResult> item = pending->take();
    if (!item) {
      // A race of its own, on a strand when the caller is on the bare pool, as any race here is run.
      co_await on_own_strand_when_bare(wait_at_most(pending->ready, setup_.end_hold));
      item = pending->take();
    }
    if (!item) {
      pending_ = std::move(pending);
      co_return out;
    }
    if (item->kind != UpstreamChunkResult::Kind::chunk) {
      met_at_hand_ = std::move(*item);
      co_return out;
    }
    if (idle_timeout_) idle_timeout_ = setup_.idle->later;
    inspect_responses_bytes(item->bytes);
    out += item->bytes;
    out += take_at_hand();
  }
  co_return out;
}

void ResponsesStreamRelay::inspect_responses_event(const nlohmann::json& event) {
  if (event_stream_ && ends_the_response(event)) ended_by_event_ = true;
  if (setup_.cloud_events) setup_.cloud_events(event);
  if (auto usage = responses_event_usage(event)) usage_ = *usage;
  if (setup_.tracker) {
    if (auto stage = responses_event_stage(event)) setup_.tracker->stage(*stage);
  }
}

void ResponsesStreamRelay::inspect_line(std::string_view raw) {
  std::string replaced;
  const std::string_view line = trim_unicode_space(as_utf8(raw, replaced));
  if (!line.starts_with("data:")) return;
  body_buffer_.reset();
  const std::string_view payload = trim_unicode_space(line.substr(5));
  if (payload.empty() || payload == "[DONE]") return;
  // Deltas, the bulk of a stream, carry neither usage nor an outcome.
  if (!may_mention(payload, {"usage", "error", "failed", "completed", "incomplete", "cancelled"})) return;
  if (auto event = read_event(payload, static_cast<bool>(setup_.cloud_events))) inspect_responses_event(*event);
}

void ResponsesStreamRelay::inspect_responses_bytes(std::string_view chunk) {
  if (body_buffer_) {
    if (body_buffer_->size() + chunk.size() > kMaxRelayLine) {
      body_buffer_.reset();
    } else {
      body_buffer_->append(chunk);
    }
  }
  while (!chunk.empty()) {
    const auto feed = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, feed == std::string_view::npos ? chunk.size() : feed + 1);
    chunk.remove_prefix(piece.size());
    if (!line_too_long_) {
      if (line_buffer_.size() + piece.size() > kMaxRelayLine) {
        line_buffer_.clear();
        line_too_long_ = true;
      } else {
        line_buffer_.append(piece);
      }
    }
    if (piece.ends_with('\n')) {
      if (!line_too_long_) {
        std::string line = std::exchange(line_buffer_, {});
        inspect_line(line);
      }
      line_too_long_ = false;
    }
  }
}

void ResponsesStreamRelay::finish_responses_inspection() {
  if (body_buffer_) {
    if (auto value = read_event(*body_buffer_, static_cast<bool>(setup_.cloud_events))) inspect_responses_event(*value);
  } else if (event_stream_ && !line_too_long_) {
    if (auto value = read_event(line_buffer_, static_cast<bool>(setup_.cloud_events))) inspect_responses_event(*value);
  }
}

RequestMetrics ResponsesStreamRelay::finish_responses_metrics() const {
  return finish_stream_metrics(setup_.metrics, usage_, started_at_, *setup_.clock);
}

Task<void> ResponsesStreamRelay::write_row() { co_await write_stream_metrics(setup_.sink, finish_responses_metrics()); }

std::string ResponsesStreamRelay::take_at_hand() {
  std::string out;
  if (finished_ || held_body_ || met_at_hand_ || pending_) return out;
  while (std::optional<UpstreamReader::Piece> piece = setup_.upstream.at_hand()) {
    UpstreamChunkResult item = upstream_chunk_result(std::move(*piece), idle_timeout_);
    if (item.kind != UpstreamChunkResult::Kind::chunk) {
      met_at_hand_ = std::move(item);
      break;
    }
    if (idle_timeout_) idle_timeout_ = setup_.idle->later;
    inspect_responses_bytes(item.bytes);
    out += item.bytes;
  }
  return out;
}

Task<Result<std::optional<std::string>>> ResponsesStreamRelay::next() {
  if (finished_) co_return std::optional<std::string>();
  for (;;) {
    UpstreamChunkResult item;
    if (met_at_hand_) {
      item = std::move(*met_at_hand_);
      met_at_hand_.reset();
    } else if (pending_) {
      item = co_await finish_read(std::exchange(pending_, nullptr));
    } else {
      // The read is awaited here, with no task of its own around it: once per upstream piece.
      std::optional<std::chrono::steady_clock::duration> wait;
      if (idle_timeout_) wait = idle_timeout_->wait;
      Result<std::optional<std::string>> piece = co_await setup_.upstream(wait);
      item = upstream_chunk_result(std::move(piece), idle_timeout_);
    }
    if (item.kind != UpstreamChunkResult::Kind::chunk) co_return co_await finish_relay(item);
    if (idle_timeout_) idle_timeout_ = setup_.idle->later;
    inspect_responses_bytes(item.bytes);
    if (!held_body_) co_return std::optional<std::string>(std::move(item.bytes));
    if (held_body_->size() + item.bytes.size() <= kMaxHeldReply) {
      held_body_->append(item.bytes);
      continue;
    }
    // Too large to rewrite: what was held and the rest pass through as the backend sent them.
    std::string out = std::move(*held_body_) + item.bytes;
    held_body_.reset();
    co_return std::optional<std::string>(std::move(out));
  }
}

Task<Result<std::optional<std::string>>> ResponsesStreamRelay::finish_relay(const UpstreamChunkResult& item) {
  finished_ = true;
  if (item.kind == UpstreamChunkResult::Kind::end) {
    finish_responses_inspection();
    if (setup_.tracker) setup_.tracker->stage(event_stream_ ? "stream_ended" : "body_received");
    co_await write_row();
    if (held_body_) {
      std::string body = std::move(*held_body_);
      held_body_.reset();
      if (auto rewritten = setup_.whole_body_rewrite(body)) body = std::move(*rewritten);
      if (!body.empty()) co_return std::optional<std::string>(std::move(body));
    }
    co_return std::optional<std::string>();
  }
  held_body_.reset();
  // Nobody reads on: the relay is dropped with no row, marker or line.
  if (is_cancelled(co_await boost::asio::this_coro::cancellation_state)) co_return fail(item.error_text, "cancelled");
  if (setup_.tracker) setup_.tracker->stage(item.timed_out ? "stream_timeout" : "stream_error");
  print_stderr_line(fmt::format("[routing] {} responses stream ended: {}", setup_.metrics.backend, item.error_text));
  co_await write_row();
  // The caller's body fails here, event stream or not: the relay passes the backend's events through and
  // makes up none, and a cut body is what tells a Responses client that no final event is coming.
  co_return fail(item.error_text, item.timed_out ? "timeout" : "upstream");
}

HttpStreamProducer chat_relay_body(std::shared_ptr<ChatStreamRelay> relay) {
  return [relay](HttpStreamWriter& writer) { return pump_chat(relay, writer); };
}

HttpStreamProducer responses_relay_body(std::shared_ptr<ResponsesStreamRelay> relay) {
  return [relay](HttpStreamWriter& writer) { return pump_responses(relay, writer); };
}

HttpResponse backend_failure_reply(std::string_view provider_id, std::string_view text) {
  if (provider_id == kMakerCloudProviderId &&
      (text.find("personal_sign_in_required") != std::string_view::npos ||
       text.find("The enrolled signing key was lost. Sign in again for cloud access") != std::string_view::npos)) {
    nlohmann::ordered_json error = nlohmann::ordered_json::object();
    error["code"] = "personal_sign_in_required";
    error["message"] = kSignInRequired;
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = std::move(error);
    return HttpResponse::json(403, body);
  }
  return router_error_response(502, text);
}

namespace {

// The single-answer path: one whole completion, its usage row, the chat.completion object. The decision
// stays in the caller's frame, which awaits this at once.
Task<HttpResponse> answer_whole(const RoutedRequest& decision, MetricsSink sink, RelayTimings timings) {
  const Clock& clock = *decision.clock;
  const auto started = clock.monotonic_now();
  const std::string& fallback_model = decision.requested_model;
  auto completion = co_await providers::complete_with_backend(decision, timings);
  if (!completion) co_return backend_failure_reply(decision.provider_id, completion.error().text());
  RequestMetrics row = prefill_request_metrics(decision, decision.operation.empty() ? "chat" : decision.operation,
                                               decision.user);
  row.input_tokens = static_cast<std::int64_t>(completion->input_tokens);
  row.output_tokens = static_cast<std::int64_t>(completion->output_tokens);
  row.tool_rounds = 0;
  row.tools_used.reset();
  row.latency_ms = elapsed_ms(started, clock);
  if (!decision.is_local() && completion->model && !trim_unicode_space(*completion->model).empty()) {
    row.resolved_model = completion->model;
  }
  // The answer goes out once its row is stored; a failed insert is dropped without a word.
  if (sink) (void)co_await sink(std::move(row));
  std::string text;
  try {
    text = chat_completion_response_text(*completion, fallback_model, clock.system_now());
  } catch (const std::exception& e) {
    HttpResponse failed;
    failed.status = 500;
    failed.headers.set("Content-Type", "text/plain; charset=utf-8");
    failed.body = e.what();
    co_return failed;
  }
  HttpResponse reply;
  reply.status = 200;
  reply.headers.set("Content-Type", "application/json");
  reply.body = std::move(text);
  co_return reply;
}

// The upstream of a streamed answer, with the maker cloud's outcome tracker when it carries one.
struct OpenedChatStream {
  HttpBodyStream stream;
  providers::ChunkObserver outcome_tracker;
  std::function<void()> note_cloud_success;
};

Task<Result<OpenedChatStream>> open_maker_chat_stream(const nlohmann::json& body, MakerCloudSender sender) {
  MakerChatRequest request{.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                           .limit = kUpstreamRequestLimit,
                           .confirmed = false};
  Task<Result<MakerCloudReply>> sending = send_maker_chat_completion(std::move(request), std::move(sender));
  TAVRIN_CO_ASSIGN_OR_RETURN(MakerCloudReply reply, co_await std::move(sending));
  co_return OpenedChatStream{.stream = std::move(reply.response),
                             .outcome_tracker = std::move(reply.observe_chunk),
                             .note_cloud_success = std::move(reply.note_success)};
}

// A provider's own client request waits for its head within the first idle limit, with no time-out race
// around it.
bool waits_for_its_head(const RoutedRequest& decision) {
  const auto* provider = std::get_if<ProviderBackend>(&decision.backend);
  return provider && !provider->managed;
}

// The upstream of a streamed answer, or the text of why it could not be opened.
Task<Result<OpenedChatStream>> open_chat_stream(const RoutedRequest& decision, std::optional<StreamIdleLimits> idle) {
  if (const auto* endpoint = std::get_if<providers::LocalChatEndpoint>(&decision.backend)) {
    TAVRIN_CO_ASSIGN_OR_RETURN(HttpBodyStream opened,
                               co_await backends::send_local_completion(*endpoint, decision.messages, decision.tools,
                                                                        true, decision.settings));
    co_return OpenedChatStream{.stream = std::move(opened), .outcome_tracker = {}, .note_cloud_success = {}};
  }
  if (const auto* provider = std::get_if<ProviderBackend>(&decision.backend)) {
    if (provider->managed) {
      const nlohmann::json body = providers::chat_completion_request_body(provider->model, decision.messages,
                                                                          decision.tools, true, decision.settings);
      co_return co_await open_maker_chat_stream(body, provider->maker_sender);
    }
    TAVRIN_CO_ASSIGN_OR_RETURN(providers::ProviderClient chosen, providers::provider_client_for_url(provider->base_url));
    HttpClientRequest request("POST", chosen.base_url + "/chat/completions");
    request.set_header("Content-Type", "application/json");
    if (!provider->api_key.empty()) {
      request.set_header("Authorization", "Bearer " + provider->api_key, HeaderValue::sensitive);
    }
    request.body = providers::chat_completion_request_text(provider->model, decision.messages, decision.tools, true,
                                                           decision.settings);
    // A stream may run longer than the client's own limit for one request.
    request.timeout = kUpstreamRequestLimit;
    if (idle) request.head_wait = std::chrono::duration_cast<std::chrono::milliseconds>(idle->first.wait);
    TAVRIN_CO_ASSIGN_OR_RETURN(HttpBodyStream opened, co_await chosen.client.open(std::move(request)));
    co_return OpenedChatStream{.stream = std::move(opened), .outcome_tracker = {}, .note_cloud_success = {}};
  }
  const auto& endpoint = std::get<CodexBackend>(decision.backend);
  TAVRIN_CO_ASSIGN_OR_RETURN(HttpBodyStream opened,
                             co_await codex::open_codex_stream(endpoint, decision.messages, decision.tools,
                                                               decision.settings));
  co_return OpenedChatStream{.stream = std::move(opened), .outcome_tracker = {}, .note_cloud_success = {}};
}

}  // namespace

Task<HttpResponse> relay_cloud_stream(RoutedRequest decision, nlohmann::json body, MetricsSink sink,
                                      RelayTimings timings) {
  if (!body.is_object()) co_return router_error_response(400, "The chat completion request must be a JSON object.");
  const bool stream = body.contains("stream") && body["stream"] == true;
  // The upstream gets the request as the caller sent it, less what routing consumed; the body is ours, so
  // its parts move into the decision.
  take_request_parts(body, decision);
  co_return co_await relay_routed_chat(decision, stream, std::move(sink), timings);
}

namespace {

// The streamed answer: the upstream's events relayed as they come.
Task<HttpResponse> relay_streamed_chat(const RoutedRequest& decision, MetricsSink sink, RelayTimings timings) {
  const std::optional<StreamIdleLimits> idle = relay_idle_limits(decision.backend, timings);
  Result<OpenedChatStream> opened = std::unexpected(Error("not sent"));
  if (waits_for_its_head(decision)) {
    opened = co_await open_chat_stream(decision, idle);
  } else {
    opened = co_await upstream_head(open_chat_stream(decision, idle), idle);
  }
  // The row's latency counts from the head, before an error body is read.
  const auto head_at = decision.clock->monotonic_now();
  const bool silent_head = !opened && idle && is_idle_expiry(opened.error());
  if (!opened && !silent_head) {
    co_return backend_failure_reply(decision.provider_id, "backend error: " + opened.error().what());
  }
  RequestMetrics row = prefill_request_metrics(decision, decision.operation.empty() ? "chat" : decision.operation,
                                               decision.user);
  ChatRelaySetup setup{.metrics = std::move(row),
                       .sink = std::move(sink),
                       .upstream = empty_upstream(),
                       .idle = idle,
                       .responses_events = decision.is_codex(),
                       .final_text = std::nullopt,
                       .clock = decision.clock,
                       .started_at = head_at};
  const int status = silent_head ? 0 : opened->stream.status();
  if (silent_head) {
    setup.upstream = expired_upstream();
  } else if (status >= 400) {
    // The head has gone out as 200 by the time the body is relayed, so an error status becomes one error
    // event: a client that reads the stream raises it instead of reporting an empty success.
    ErrorBody error_body = co_await read_error_body_within(opened->stream, idle);
    if (error_body.fell_silent) {
      setup.upstream = expired_upstream();
      // The time-out names the wait that ran out: the one after a first chunk once the body had begun.
      if (error_body.began) setup.idle->first = setup.idle->later;
    } else {
      const std::string text = lossy_utf8(error_body.text);
      providers::LocalErrorCode error;
      if (decision.is_local()) {
        error = providers::local_error_code(static_cast<std::uint16_t>(status), text);
      } else {
        error = {fmt::format("{}_error_{}", decision.is_codex() ? "codex" : "cloud", status),
                 providers::upstream_error_message(text)};
        // Some providers quote the key they refused; the message reaches the agent runtime and the user.
        if (const auto* provider = std::get_if<ProviderBackend>(&decision.backend); provider && !provider->api_key.empty()) {
          error.message = redact_whole_key(error.message, provider->api_key);
        }
      }
      setup.final_text = sse_error_event(error.code, error.message) + std::string(kDoneMarker);
    }
  } else {
    setup.upstream = upstream_reader(std::move(opened->stream));
    setup.outcome_tracker = std::move(opened->outcome_tracker);
    setup.note_cloud_success = std::move(opened->note_cloud_success);
  }
  auto relay = std::make_shared<ChatStreamRelay>(std::move(setup));
  HttpResponse response = HttpResponse::event_stream(chat_relay_body(relay));
  // What the upstream sent with its head leaves with the caller's head, in one write; a stream that ended
  // there is the whole body, which then goes with its length and its end in that same write.
  if (relay->has_at_hand()) {
    if (std::optional<std::string> first = co_await relay->next_at_hand()) response.body = std::move(*first);
  }
  if (relay->finished()) response.stream = nullptr;
  co_return response;
}

}  // namespace

// Not a coroutine itself: the answer's own task is the caller's to await, with no frame around it.
Task<HttpResponse> relay_routed_chat(const RoutedRequest& decision, bool stream, MetricsSink sink, RelayTimings timings) {
  if (!stream) return answer_whole(decision, std::move(sink), timings);
  return relay_streamed_chat(decision, std::move(sink), timings);
}

}  // namespace tavrin::models::routing
