// The broker's server side: the session registry operations, the desktop claim, the worker thread with
// its single-threaded runtime, and the accept thread that reads, authenticates and answers one request
// line per loopback connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "cua/broker.hpp"
#include "cua/broker_client.hpp"
#include "cua/broker_request.hpp"
#include "cua/desktop_lock.hpp"
#include "cua/session_state.hpp"
#include "cua/tool_error.hpp"
#include "database/storage/private_storage.hpp"
#include "platform/socket_peer.hpp"
#include "platform/unique_fd.hpp"

namespace tavrin::cua {
namespace {
namespace broker_server_impl {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kMaxRequestBytes = 524288;

std::string os_error(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

void log_line(const std::string& line) { print_stderr_line(line); }

// ---- Reply channel and worker queue ------------------------------------------------------------------

struct ReplySlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<ToolAnswer> answer;  // guarded by mutex
  bool dropped = false;              // the worker let go without answering
};

struct QueuedJob {
  BrokerJob job;
  std::shared_ptr<ReplySlot> reply;
};

struct WorkerQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<QueuedJob> jobs;  // guarded by mutex
  bool sender_gone = false;    // guarded by mutex
  bool worker_gone = false;    // guarded by mutex
};

void worker_loop(std::shared_ptr<ComputerUseBrokerState> state, std::shared_ptr<WorkerQueue> queue) {
  for (;;) {
    QueuedJob next;
    {
      std::unique_lock lock(queue->mutex);
      queue->changed.wait(lock, [&] { return queue->sender_gone || !queue->jobs.empty(); });
      if (queue->jobs.empty()) break;
      next = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    ToolAnswer answer;
    bool panicked = true;
    try {
      answer = run_current_thread(broker_handle_request(state, next.job));
      panicked = false;
    } catch (const std::exception& e) {
      log_line(std::string("[computer-use] broker request panicked: ") + e.what());
      answer = fail(std::string(kRequestFailedText));
    } catch (...) {
      log_line("[computer-use] broker request panicked: unknown panic");
      answer = fail(std::string(kRequestFailedText));
    }
    if (!panicked) state->ensure_overlay_presented();
    std::lock_guard lock(next.reply->mutex);
    next.reply->answer = std::move(answer);
    next.reply->ready.notify_all();
  }
  std::lock_guard lock(queue->mutex);
  queue->worker_gone = true;
}

Result<std::shared_ptr<WorkerQueue>> start_broker_worker(const std::shared_ptr<ComputerUseBrokerState>& state) {
  auto queue = std::make_shared<WorkerQueue>();
  if (auto started = state->server_threads.start("computer-worker", [state, queue](std::stop_token) { worker_loop(state, queue); }); !started) {
    return fail("start Computer Use worker: " + started.error().what());
  }
  return queue;
}

void drop_worker(std::shared_ptr<WorkerQueue>& worker) {
  if (!worker) return;
  {
    std::lock_guard lock(worker->mutex);
    worker->sender_gone = true;
  }
  worker->changed.notify_all();
  worker.reset();
}

bool send_job(const std::shared_ptr<WorkerQueue>& worker, QueuedJob job) {
  {
    std::lock_guard lock(worker->mutex);
    if (worker->worker_gone || worker->sender_gone) return false;
    worker->jobs.push_back(std::move(job));
  }
  worker->changed.notify_all();
  return true;
}

// ---- Desktop call under cancellation -----------------------------------------------------------------

bool session_cancelled_now(ComputerUseBrokerState& state, const std::string& id) {
  std::lock_guard lock(state.mutex);
  return is_session_cancelled(state, id, state.clock->monotonic_now());
}

// The desktop side of a call, in its session's scope: the registered dispatcher (the desktop action
// pipeline in the program), or without one the policy switch and then the refusal.
Task<ToolAnswer> run_desktop_tool_call(std::shared_ptr<ComputerUseBrokerState> state, BrokerJob job,
                                       CancelToken cancel) {
  std::shared_ptr<ComputerToolDispatcher> dispatcher;
  {
    std::lock_guard lock(state->mutex);
    dispatcher = state->dispatcher;
    if (!dispatcher) {
      co_return fail(std::string(state->policy.enabled ? kNoDesktopToolsText : kPolicyOffText));
    }
  }
  if (!valid_broker_session_id(job.session_id)) co_return fail(std::string(kInvalidSessionIdText));
  ComputerToolCall call{
      job.session_id, job.tool_name, job.abandoned, cancel, job.caller_socket, state->observations};
  auto running = dispatcher->run(std::move(call), *job.arguments);
  ToolAnswer answer = co_await std::move(running);
  co_return answer;
}

Task<ToolAnswer> watch_call(std::shared_ptr<ComputerUseBrokerState> state, BrokerJob job) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  CancelToken cancel;
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto out = std::make_shared<std::optional<ToolAnswer>>();
  AsyncEvent finished;
  // Set with `finished`, and what the loop goes by: when the check's timer ends in the same turn as the
  // call, `||` keeps the timer and drops the event's wake-up, which no later wait would see again.
  auto ended = std::make_shared<bool>(false);
  auto panic = std::make_shared<std::exception_ptr>();
  auto call = [](std::shared_ptr<ComputerUseBrokerState> s, BrokerJob j, CancelToken c,
                 std::shared_ptr<std::optional<ToolAnswer>> o, std::shared_ptr<std::exception_ptr> p,
                 std::shared_ptr<bool> call_ended, AsyncEvent done) -> Task<void> {
    try {
      auto running = run_desktop_tool_call(std::move(s), std::move(j), c);
      *o = co_await std::move(running);
    } catch (const boost::system::system_error& e) {
      // Dropped by the user's stop: nobody reads the outcome any more.
      if (e.code() != asio::error::operation_aborted) *p = std::current_exception();
    } catch (...) {
      *p = std::current_exception();
    }
    *call_ended = true;
    done.set();
  };
  // The completion handler keeps the signal alive for as long as the spawned call may use its slot.
  asio::co_spawn(executor, call(state, job, cancel, out, panic, ended, finished),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  for (;;) {
    asio::steady_timer timer(executor, state->timings.cancel_check);
    auto either = timer.async_wait(asio::use_awaitable) || finished.wait();
    (void)co_await std::move(either);
    const bool cancelled = session_cancelled_now(*state, job.session_id);
    if (!*ended && !cancelled) continue;
    if (cancelled) {
      release_claim_for_session(*state, job.session_id);
      cancel.cancel();
      signal->emit(asio::cancellation_type::all);
      co_return fail(std::string(kCancelText));
    }
    // A failure of the tool itself reaches the worker loop, which answers it as a failed request.
    if (*panic) std::rethrow_exception(*panic);
    if (!*out) co_return fail(std::string(kCancelText));
    co_return std::move(**out);
  }
}

// ---- Internal session tools --------------------------------------------------------------------------

ToolAnswer begin_session(ComputerUseBrokerState& state, const BrokerJob& job) {
  if (!valid_broker_session_id(job.session_id)) return fail(std::string(kInvalidSessionIdText));
  const std::string& id = job.session_id;
  {
    std::lock_guard lock(state.mutex);
    state.unbegun_sessions.erase(id);
    state.require_idle.erase(id);
    state.desktop_denials.erase(id);
    state.cancelled_sessions.erase(id);
    state.cancel_messages.erase(id);
    state.sessions[id] = job.generation;
  }
  release_claim_for_session(state, id);
  auto idle = job.arguments->find("requireIdle");
  if (job.arguments->is_object() && idle != job.arguments->end() && idle->is_boolean() && idle->get<bool>()) {
    std::lock_guard lock(state.mutex);
    state.require_idle.insert(id);
  }
  return json{{"started", true}};
}

ToolAnswer end_session(ComputerUseBrokerState& state, const BrokerJob& job) {
  const std::string& id = job.session_id;
  {
    std::lock_guard lock(state.mutex);
    auto begun = state.sessions.find(id);
    // An older run's end never ends the session a newer run began under the same id.
    if (begun != state.sessions.end() && begun->second != job.generation) return json{{"ended", true}};
    state.sessions.erase(id);
    state.require_idle.erase(id);
    state.desktop_denials.erase(id);
    state.unbegun_sessions.erase(id);
    state.cancelled_sessions.erase(id);
    state.cancel_messages.erase(id);
  }
  release_claim_for_session(state, id);
  state.observations->forget(id);
  return json{{"ended", true}};
}

ToolAnswer yield_desktop(ComputerUseBrokerState& state, const BrokerJob& job) {
  bool idle = false;
  {
    std::lock_guard lock(state.mutex);
    if (is_session_cancelled(state, job.session_id, state.clock->monotonic_now())) return fail(std::string(kCancelText));
    idle = state.require_idle.contains(job.session_id);
  }
  release_claim_for_session(state, job.session_id);
  state.observations->forget(job.session_id);
  return json{{"released", true}, {"requireIdle", idle}};
}

ToolAnswer desktop_result(ComputerUseBrokerState& state, const BrokerJob& job) {
  std::optional<std::string> text;
  if (job.arguments->is_object()) {
    auto error = job.arguments->find("error");
    if (error != job.arguments->end() && error->is_string()) text = error->get<std::string>();
  }
  record_desktop_result(state, job.session_id, std::move(text));
  return json{{"recorded", true}};
}

ToolAnswer desktop_denial(ComputerUseBrokerState& state, const BrokerJob& job) {
  std::lock_guard lock(state.mutex);
  auto it = state.desktop_denials.find(job.session_id);
  return json{{"error", it == state.desktop_denials.end() ? json(nullptr) : json(it->second)}};
}

// ---- Accept side -------------------------------------------------------------------------------------

struct AcceptContext {
  int listen_fd = -1;
  std::string token;
  std::shared_ptr<ComputerUseBrokerState> state;
  std::optional<fs::path> discovery;
  std::shared_ptr<WorkerQueue> worker;  // accept thread only
};

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// A connection whose request line is still arriving, read side by side with the others on the accept thread.
struct ArrivingLine {
  platform::UniqueFd fd;
  Clock::time_point deadline;
  std::string bytes;
  std::uint64_t caller_socket = 0;  // the caller's end of the connection
};

struct WholeLine {
  platform::UniqueFd fd;
  std::string bytes;
  std::uint64_t caller_socket = 0;
};

// At most this many lines arrive at once; the next connection pushes the oldest one out, so idle connections
// cannot keep the user's callers waiting.
constexpr std::size_t kMaxArrivingLines = 32;

std::string read_failure(std::string_view cause) { return "read Computer Use broker request: " + std::string(cause); }

// Takes in what has arrived without waiting. True once the line is whole: up to and including its line feed,
// to the end of the stream, or at the byte cap (the parser then refuses the cut-off line).
Result<bool> read_request_line(ArrivingLine& line) {
  char buffer[8192];
  while (line.bytes.size() < kMaxRequestBytes) {
    const std::size_t want = std::min(sizeof buffer, kMaxRequestBytes - line.bytes.size());
    const ssize_t n = ::recv(line.fd.get(), buffer, want, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      return fail(read_failure(os_error(errno)));
    }
    if (n == 0) break;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    const std::size_t end = chunk.find('\n');
    if (end != std::string_view::npos) {
      line.bytes.append(chunk.substr(0, end + 1));
      break;
    }
    line.bytes.append(chunk);
  }
  if (!is_valid_utf8(line.bytes)) return fail(read_failure("stream did not contain valid UTF-8"));
  return true;
}

ToolAnswer wait_for_answer(AcceptContext& ctx, const BrokerJob& job, const std::shared_ptr<ReplySlot>& reply,
                           bool internal, bool escape_press) {
  const tavrin::Clock& clock = *ctx.state->clock;
  const auto started = clock.monotonic_now();
  std::optional<Clock::time_point> cancel_seen;
  const BrokerTimings& timings = ctx.state->timings;
  std::string stop_text;
  for (;;) {
    {
      std::unique_lock lock(reply->mutex);
      if (reply->ready.wait_for(lock, timings.answer_poll, [&] { return reply->answer.has_value(); })) {
        return std::move(*reply->answer);
      }
    }
    const auto now = clock.monotonic_now();
    if (!cancel_seen && !internal && session_cancelled_now(*ctx.state, job.session_id)) cancel_seen = now;
    if (cancel_seen && now - *cancel_seen >= timings.cancel_grace) {
      stop_text = kCancelText;
      break;
    }
    if (now - started >= timings.answer_limit) {
      stop_text = kActionTimeoutText;
      break;
    }
  }
  {
    // An answer that came in between the last look and the deadline still counts.
    std::lock_guard lock(reply->mutex);
    if (reply->answer) return std::move(*reply->answer);
  }
  log_line("[computer-use] abandoning the broker worker: " + stop_text);
  job.abandoned->exchange(true);
  drop_worker(ctx.worker);
  // The answer tells the agent its earlier observations were discarded; the next worker starts without any.
  ctx.state->observations->forget_all();
  {
    auto& state = *ctx.state;
    std::lock_guard claim_lock(state.claim_mutex);
    std::lock_guard inflight_lock(state.inflight_mutex);
    for (InflightAction& action : state.inflight_actions) {
      if (action.action_flag.lock() == job.abandoned) {
        if (!action.abandoned_at) action.abandoned_at = clock.monotonic_now();
        break;
      }
    }
    if (state.desktop_claim && state.desktop_claim->input_action.lock() == job.abandoned) {
      state.desktop_claim->input_active = false;
      const auto lock = state.desktop_claim->lock;
      const bool still_used = std::any_of(state.inflight_actions.begin(), state.inflight_actions.end(),
                                          [&](const InflightAction& a) { return a.claim_lock.lock() == lock; });
      if (!still_used) state.desktop_claim.reset();
    }
  }
  ctx.state->ensure_overlay_presented();
  // The pipeline lent Escape to this call's key press; nobody else gives it back now.
  if (escape_press) ctx.state->resume_escape_shortcut(job.abandoned);
  return fail(std::move(stop_text));
}

ToolAnswer serve_request(AcceptContext& ctx, std::string_view line, std::uint64_t caller_socket,
                         std::string& session_id) {
  const std::string_view text = trim_unicode_space(line);
  if (text.empty()) return fail(std::string("empty Computer Use broker request"));
  auto request = parse_broker_request(text);
  if (!request) return fail("invalid Computer Use request: " + request.error().what());
  if (!tokens_equal(request->token, ctx.token)) {
    return fail(std::string("Computer Use broker authentication failed"));
  }
  session_id = request->session_id;
  const bool internal = request->tool_name.size() >= 9 && request->tool_name.starts_with("__tavrin.");
  bool escape_press = false;
  if (request->tool_name == "computer.key" && request->arguments.is_object()) {
    auto key = request->arguments.find("key");
    escape_press = key != request->arguments.end() && key->is_string() && is_escape_key(key->get<std::string>());
  }
  BrokerJob job;
  job.session_id = request->session_id;
  job.tool_name = request->tool_name;
  job.generation = job_generation(request->arguments);
  job.arguments = std::make_shared<const json>(std::move(request->arguments));
  job.abandoned = std::make_shared<std::atomic<bool>>(false);
  job.caller_socket = caller_socket;
  auto reply = std::make_shared<ReplySlot>();
  if (!ctx.worker) {
    auto started = start_broker_worker(ctx.state);
    if (!started) return fail(std::move(started.error()));
    ctx.worker = std::move(*started);
  }
  if (!send_job(ctx.worker, QueuedJob{job, reply})) {
    drop_worker(ctx.worker);
    auto started = start_broker_worker(ctx.state);
    if (!started) return fail(std::move(started.error()));
    ctx.worker = std::move(*started);
    if (!send_job(ctx.worker, QueuedJob{job, reply})) {
      return fail(std::string("Computer Use broker worker is unavailable"));
    }
  }
  return wait_for_answer(ctx, job, reply, internal, escape_press);
}

void write_response(AcceptContext& ctx, int fd, const std::string& session_id, ToolAnswer answer) {
  if (!answer && answer.error().what() == kCancelText) {
    std::lock_guard lock(ctx.state->mutex);
    auto stored = ctx.state->cancel_messages.find(session_id);
    if (stored != ctx.state->cancel_messages.end()) answer = fail(stored->second);
  }
  if (!set_timeout(fd, SO_SNDTIMEO, ctx.state->timings.write_timeout)) {
    log_line("[computer-use] broker response failed: " + os_error(errno));
    return;
  }
  json response =
      answer ? json{{"result", std::move(*answer)}} : json{{"error", computer_use_error_text(answer.error())}};
  std::string bytes = response.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log_line("[computer-use] broker response failed: write Computer Use broker response: " +
               os_error(n < 0 ? errno : EPIPE));
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

// Only the user's own programs reach the desktop: another account's connection is closed before anything of
// it is read. The caller's socket, when it is one of ours.
std::optional<std::uint64_t> own_account_peer(int fd) {
  const Result<platform::PeerSocket> peer = platform::peer_socket(fd);
  if (!peer) {
    // The caller only sees an empty answer; this line tells why (the kernel's socket diagnostics, mostly).
    log_line("[computer-use] broker closed a connection whose account could not be checked: " + peer.error().what());
    return std::nullopt;
  }
  if (peer->uid != platform::own_uid()) return std::nullopt;
  return peer->inode;
}

// Until the first deadline: lines are kept in the order they were accepted, each with the same allowance.
int poll_timeout(const std::deque<ArrivingLine>& arriving, const tavrin::Clock& clock) {
  if (arriving.empty()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(arriving.front().deadline - clock.monotonic_now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// One pass over the listening socket and the lines still arriving: lines that became whole, to be served one
// at a time, and the connections to refuse, each with its answer. False once the broker shuts down.
bool take_in_connections(AcceptContext& ctx, std::deque<ArrivingLine>& arriving,
                         std::vector<std::pair<platform::UniqueFd, ToolAnswer>>& refused,
                         std::vector<WholeLine>& whole) {
  std::vector<pollfd> watched;
  watched.push_back({ctx.listen_fd, POLLIN, 0});
  for (const ArrivingLine& line : arriving) watched.push_back({line.fd.get(), POLLIN, 0});
  const int polled = ::poll(watched.data(), watched.size(), poll_timeout(arriving, *ctx.state->clock));
  if (ctx.state->shutting_down.load()) return false;
  if (polled < 0) {
    if (errno != EINTR) log_line("[computer-use] broker accept failed: " + os_error(errno));
    return true;
  }
  // Bytes are read before deadlines are judged, so a line that arrived while a call ran still counts.
  std::deque<ArrivingLine> still;
  for (std::size_t i = 0; i < arriving.size(); ++i) {
    ArrivingLine& line = arriving[i];
    if (watched[i + 1].revents != 0) {
      auto read = read_request_line(line);
      if (!read) {
        refused.emplace_back(std::move(line.fd), fail(std::move(read.error())));
        continue;
      }
      if (*read) {
        whole.push_back(WholeLine{std::move(line.fd), std::move(line.bytes), line.caller_socket});
        continue;
      }
    }
    if (ctx.state->clock->monotonic_now() >= line.deadline) {
      refused.emplace_back(std::move(line.fd), fail(read_failure("timed out")));
      continue;
    }
    still.push_back(std::move(line));
  }
  arriving = std::move(still);
  if ((watched[0].revents & POLLIN) == 0) return true;
  // No more than the cap at a time, so every connection gets one read before newer ones can push it out.
  for (std::size_t accepted = 0; accepted < kMaxArrivingLines; ++accepted) {
    platform::UniqueFd fd(::accept4(ctx.listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    // The stop request's wake-up connection.
    if (ctx.state->shutting_down.load()) return false;
    if (!fd) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        log_line("[computer-use] broker accept failed: " + os_error(errno));
      }
      break;
    }
    const std::optional<std::uint64_t> caller = own_account_peer(fd.get());
    if (!caller) continue;
    if (arriving.size() >= kMaxArrivingLines) arriving.pop_front();
    arriving.push_back(ArrivingLine{std::move(fd), ctx.state->clock->monotonic_now() + ctx.state->timings.read_deadline, {}, *caller});
  }
  return true;
}

void accept_loop(std::shared_ptr<AcceptContext> ctx) {
  std::deque<ArrivingLine> arriving;
  for (;;) {
    std::vector<std::pair<platform::UniqueFd, ToolAnswer>> refused;
    std::vector<WholeLine> whole;
    const bool running = take_in_connections(*ctx, arriving, refused, whole);
    if (!running) break;
    for (auto& [fd, answer] : refused) {
      write_response(*ctx, fd.get(), {}, std::move(answer));
      fd.reset();
    }
    for (WholeLine& line : whole) {
      std::string session_id;
      ToolAnswer answer = serve_request(*ctx, line.bytes, line.caller_socket, session_id);
      write_response(*ctx, line.fd.get(), session_id, std::move(answer));
      line.fd.reset();
    }
  }
  arriving.clear();
  {
    std::lock_guard lock(ctx->state->mutex);
    ctx->state->listen_port.reset();
  }
  if (ctx->discovery) {
    std::error_code ignored;
    fs::remove(*ctx->discovery, ignored);
  }
  drop_worker(ctx->worker);
  ::close(ctx->listen_fd);
}

}  // namespace broker_server_impl
}  // namespace

using namespace broker_server_impl;

Task<ToolAnswer> run_tool_with_cancellation(std::shared_ptr<ComputerUseBrokerState> state, BrokerJob job) {
  if (auto touched = touch_broker_session(*state, job.session_id, state->clock->monotonic_now()); !touched) {
    co_return fail(std::move(touched.error()));
  }
  if (session_cancelled_now(*state, job.session_id)) co_return fail(std::string(kCancelText));
  auto watching = watch_call(std::move(state), std::move(job));
  co_return co_await std::move(watching);
}

Task<ToolAnswer> broker_handle_request(std::shared_ptr<ComputerUseBrokerState> state, BrokerJob job) {
  const std::string& tool = job.tool_name;
  if (tool == "__tavrin.begin_session") co_return begin_session(*state, job);
  if (tool == "__tavrin.end_session") co_return end_session(*state, job);
  if (tool == "__tavrin.yield_desktop") co_return yield_desktop(*state, job);
  if (tool == "__tavrin.desktop_result") co_return desktop_result(*state, job);
  if (tool == "__tavrin.desktop_denial") co_return desktop_denial(*state, job);
  auto running = run_tool_with_cancellation(state, std::move(job));
  ToolAnswer answer = co_await std::move(running);
  co_return answer;
}

Status start_computer_use_broker_at(const std::shared_ptr<ComputerUseBrokerState>& state,
                                    std::optional<fs::path> discovery) {
  if (discovery) {
    std::error_code ignored;
    fs::remove(*discovery, ignored);
  }
  // Non-blocking, so the accept thread takes in every waiting connection and then goes back to its poll.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("bind Computer Use broker: " + os_error(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("bind Computer Use broker: " + os_error(err));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("read Computer Use broker address: " + os_error(err));
  }
  const std::uint16_t port = ntohs(address.sin_port);
  auto random = random_bytes(32);
  if (!random) {
    ::close(fd);
    return fail(random.error());
  }
  auto ctx = std::make_shared<AcceptContext>();
  ctx->listen_fd = fd;
  ctx->token = hex_encode(*random);
  ctx->state = state;
  ctx->discovery = discovery;
  if (!discovery) {
    ::close(fd);
    return fail("Tavrin home is unavailable");
  }
  nlohmann::ordered_json config;
  config["version"] = kBrokerProtocolVersion;
  config["port"] = port;
  config["token"] = ctx->token;
  config["pid"] = static_cast<std::uint32_t>(::getpid());
  if (auto written = database::storage::write_private_file(*discovery, config.dump(2)); !written) {
    ::close(fd);
    return written;
  }
  {
    std::lock_guard lock(state->mutex);
    state->listen_port = port;
  }
  state->shutting_down.store(false);
  if (auto started = state->server_threads.start("computer-broker", [ctx](std::stop_token) { accept_loop(ctx); }); !started) {
    {
      std::lock_guard lock(state->mutex);
      state->listen_port.reset();
    }
    std::error_code ignored;
    fs::remove(*discovery, ignored);
    ::close(fd);
    return fail("start Computer Use broker: " + started.error().what());
  }
  return {};
}

Status start_computer_use_broker(const std::shared_ptr<ComputerUseBrokerState>& state,
                                 const platform::framework::AppHandle& /*app*/) {
  auto path = broker_config_path();
  return start_computer_use_broker_at(state, path ? std::optional<fs::path>(*path) : std::nullopt);
}

void shutdown_computer_use_broker(ComputerUseBrokerState& state) {
  state.shutting_down.store(true);
  std::optional<std::uint16_t> port;
  {
    std::lock_guard lock(state.mutex);
    port = state.listen_port;
  }
  if (port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(*port);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::close(fd);
    }
  }
  if (auto path = broker_config_path()) {
    std::error_code ignored;
    fs::remove(*path, ignored);
  }
  // A call still running stops as at the user's stop, so that the accept thread and the worker end within
  // the cancel grace instead of the answer limit.
  stop_all_sessions(state, state.clock->monotonic_now(), std::nullopt);
  state.server_threads.stop_all();
  {
    // A claim taken since goes too; outside the lock, as its last copy wakes its watcher.
    std::optional<DesktopClaim> dropped;
    {
      std::lock_guard claim(state.claim_mutex);
      dropped = take_claim(state.desktop_claim);
    }
  }
  state.watcher_threads.stop_all();
}

}  // namespace tavrin::cua
