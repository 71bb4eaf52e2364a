// The shared state of one end of the browser channel. The hub keeps one hub-side link for the process (the
// queue of frames for the browser, the relay slot, the bridged driver); a local-driver client keeps one
// client-side link per connection (its sealed writer and whether the connection lives). Both keep the
// browser's name, the requests waiting for a reply, the request counter and the DOM sink, and hand every
// message from the browser to dispatch_browser_message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "core/async_mutex.hpp"
#include "core/channels.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "cua/web/channel_stream.hpp"
#include "cua/web/messages.hpp"

namespace tavrin::cua::web {

// Every wait of the browser channel, in one record that tests shorten.
struct BrowserChannelTimings {
  std::chrono::milliseconds frame_lifetime_cap{20000};  // no queued frame outlives it
  std::chrono::milliseconds poll_liveness{5000};        // a polling peer counts as connected this long
  std::chrono::milliseconds handshake{5000};            // the challenge exchange
  std::chrono::milliseconds hello{5000};                // the first sealed message after it
  std::chrono::milliseconds accept_retry{50};           // after a failed accept
  std::chrono::milliseconds command{20000};             // hub_command's time limit
  std::chrono::milliseconds probe{3000};                // probe_extension's outer limit
};

struct BrowserLinkServices {
  std::shared_ptr<const ::tavrin::Clock> clock = ::tavrin::shared_real_clock();
  // One diagnostic line, without its line break; standard error when empty.
  std::function<void(std::string_view)> log_line{};
  BrowserChannelTimings timings{};
  // Where one timer counts down the deadlines of all the link's requests (the hub's executor, or a client
  // connection's own); when empty, each request counts its own on its caller's executor.
  Executor executor{};
};

enum class LinkSide { hub, client };

class BrowserLink;
class RelayPort;

// A recording status ("capturing", "armed_no_page") or a DOM event, for the recorder.
using DomSinkMessage = std::variant<DomEvent, std::string>;
using DomSink = std::shared_ptr<AsyncQueue<DomSinkMessage>>;

// Who queued a frame: the hub's own requests and a bridged driver number their requests each from 1.
enum class FrameSender { hub, driver };

struct QueuedFrame {
  nlohmann::ordered_json frame;
  MonotonicTime deadline;
  FrameSender sender = FrameSender::hub;
};

inline constexpr std::size_t kQueuedFrameLimit = 1024;

// Request ids are hashed with a seed drawn per link, so a peer cannot pick colliding ones.
struct SeededIdHash {
  std::uint64_t seed = 0;
  std::size_t operator()(std::uint64_t id) const noexcept;
};

// What a request's reply slot receives: the reply, or the end of its time limit.
using ReplyOutcome = Result<Response>;
// Deadlines are read on the link's `Clock` (its monotonic readings are of this clock's type).
using RequestClock = std::chrono::steady_clock;

class BrowserLink : public std::enable_shared_from_this<BrowserLink> {
 public:
  static std::shared_ptr<BrowserLink> hub_side(BrowserLinkServices services);
  static std::shared_ptr<BrowserLink> client_side(SealedWriter writer, BrowserLinkServices services);
  BrowserLink(LinkSide side, std::optional<SealedWriter> writer, BrowserLinkServices services);

  LinkSide side() const noexcept { return side_; }
  const BrowserLinkServices& services() const noexcept { return services_; }
  void log(std::string_view line) const;

  // --- hub side ---
  // Drops the oldest frame when 1024 wait; the deadline is now + min(lifetime, the cap).
  void push_queued_frame(nlohmann::ordered_json frame, std::chrono::nanoseconds lifetime,
                         FrameSender sender = FrameSender::hub);
  // The oldest frame whose deadline has not passed; expired frames met on the way are dropped with a line.
  std::optional<QueuedFrame> pop_live_frame();
  // Back to the front with its deadline kept; when 1024 wait the newest is dropped.
  void put_back(QueuedFrame frame);
  // Every frame of the hub's own whose top-level "id" is `id`: a driver's command that carries the same id
  // is another request and stays. How many were taken out.
  std::size_t remove_frames_with_id(std::uint64_t id);
  void clear_queue();
  std::size_t queued_frames() const;
  void note_poll();
  // 1 while a browser relay holds it: claimed by compare-and-set, released by a store.
  std::atomic<unsigned> relay_slot{0};
  // The bridged local driver; held across each write to it.
  AsyncMutexed<std::optional<SealedWriter>> driver;
  // Set after frames are queued.
  AsyncEvent frame_queued;
  // After frames are queued: the serving relay's writer is woken for them, unless the queue could be written
  // out on this thread at once (RelayPort).
  void deliver_queued();
  void set_relay_port(std::shared_ptr<RelayPort> port);
  void clear_relay_port(const std::shared_ptr<RelayPort>& port);
  // A command the bridged driver sent, made ready for the browser. The browser's answer carries only the
  // id, and every driver counts its ids from 1, as the hub's own requests do: so the browser is given an id
  // of the hub's own numbering in place of the driver's (take_request_id), and its answer is matched back
  // by that. A command the driver sends again under an id still unanswered is a new request; the earlier
  // one's answer, should it still come, is dropped. `driver` is the bridged driver's number
  // (next_driver_number).
  void note_driver_request(nlohmann::ordered_json& frame, std::uint64_t driver);
  // A number for a driver being bridged, one per connection.
  std::uint64_t next_driver_number() { return driver_numbers_.fetch_add(1) + 1; }
  // Whom a message of the browser answers.
  enum class AnswerFor {
    other,        // no command of a driver: a request of the hub's own, or an event
    driver,       // a command of the driver `bridged`: its id is the driver's own again
    late_answer,  // a command whose driver has gone, or which it has sent again since
  };
  // The command a browser's answer is for, which is then answered; `bridged` is the number of the driver
  // bridged now (0 for none).
  AnswerFor take_driver_answer(nlohmann::ordered_json& message, std::uint64_t bridged);
  // The number of the driver bridged now, 0 for none; changed and read under the `driver` lock.
  std::atomic<std::uint64_t> bridged_driver{0};

  // --- client side ---
  // The sealed writer of the connection to the hub (client side only).
  AsyncMutexed<std::optional<SealedWriter>> writer;
  std::atomic<bool> alive{true};

  // --- both ---
  // Hub: a polling peer's frame within poll_liveness, or a relay in the slot. Client: the connection lives.
  bool browser_channel_connected() const;
  std::string current_browser_name() const;
  // A fresh sink; the previous one is closed.
  DomSink install_dom_sink();
  void remove_dom_sink();
  // Replies go to their waiting request, hellos set the browser's name, statuses go to the sink (or the
  // log), DOM events to the sink. Never fails: what it cannot use it drops.
  void dispatch_browser_message(const nlohmann::ordered_json& message);

  // The next id of the link's own numbering, which on the hub side its drivers' commands share.
  std::uint64_t take_request_id();
  std::uint64_t peek_next_id() const { return next_id_.load(); }
  OneShotReceiver<ReplyOutcome> register_pending(std::uint64_t id);
  // The request still waits for its reply until `at`, then its slot receives "browser request timed out".
  // The link's one timer (on `services().executor`) counts down every waiting request's deadline, so a
  // request arms and cancels none.
  void start_deadline(std::uint64_t id, RequestClock::time_point at);
  // The request's slot receives "browser request timed out" once the link's clock has reached `at`, unless
  // its reply came first; while it still waits and `at` is ahead, the time left until then.
  std::optional<RequestClock::duration> time_out_request_at(std::uint64_t id, RequestClock::time_point at);
  // Ends the waits whose deadline has passed; the next deadline when the count-down `generation` is still
  // the link's.
  std::optional<RequestClock::time_point> end_due_requests(std::uint64_t generation);
  void remove_pending(std::uint64_t id);
  // Every waiting request learns that no reply will come, and the link's count-downs end.
  void clear_pending();
  // A count-down's timer, so that clear_pending can end its wait; false when no deadline is left to wait
  // for, and the count-down ends at once.
  bool track_count_down(const std::shared_ptr<boost::asio::steady_timer>& timer, std::uint64_t generation);
  std::size_t pending_requests() const;

 private:
  // Constant after construction
  const LinkSide side_;
  const BrowserLinkServices services_;
  // A strand of `services_.executor`: the count-downs' timers are cancelled from other threads through it.
  const Executor count_down_executor_;

  mutable std::mutex queue_mutex_;
  std::deque<QueuedFrame> queue_;  // queue_mutex_
  mutable std::mutex poll_mutex_;
  std::optional<MonotonicTime> last_poll_at_;  // poll_mutex_
  mutable std::mutex browser_mutex_;
  std::string browser_;  // browser_mutex_
  using Deadlines = std::multimap<RequestClock::time_point, std::uint64_t>;
  struct PendingRequest {
    OneShotSender<ReplyOutcome> reply;
    std::optional<Deadlines::iterator> deadline;
  };
  mutable std::mutex pending_mutex_;
  std::unordered_map<std::uint64_t, PendingRequest, SeededIdHash> pending_;  // pending_mutex_
  Deadlines deadlines_;                                                       // pending_mutex_
  // The time the link's count-down waits for, while one runs, and which count-down that is.
  std::optional<RequestClock::time_point> count_down_at_;  // pending_mutex_
  std::uint64_t count_down_generation_ = 0;                // pending_mutex_
  std::vector<std::weak_ptr<boost::asio::steady_timer>> count_downs_;  // pending_mutex_
  std::mutex sink_mutex_;
  DomSink dom_sink_;  // sink_mutex_
  mutable std::mutex relay_port_mutex_;
  std::shared_ptr<RelayPort> relay_port_;  // relay_port_mutex_
  std::atomic<std::uint64_t> next_id_{1};
  // Driver commands the browser has not answered yet, oldest first; at most kQueuedFrameLimit are kept.
  mutable std::mutex driver_requests_mutex_;
  struct DriverRequest {
    std::uint64_t number = 0;  // the id the browser was given
    nlohmann::ordered_json id;  // the driver's own
    std::uint64_t driver = 0;  // which driver sent it
    bool sent_again = false;   // the driver has sent a command under its id since
  };
  std::deque<DriverRequest> driver_requests_;  // driver_requests_mutex_
  std::atomic<std::uint64_t> driver_numbers_{0};
};

// A frame's top-level "id" when it is a non-negative integer.
std::optional<std::uint64_t> frame_request_id(const nlohmann::ordered_json& frame);

// A frame taken with pop_live_frame: marking it delivered empties the holder; dropping a holder that still
// holds its frame puts the frame back at the front of the queue.
class InFlightFrame {
 public:
  InFlightFrame(std::shared_ptr<BrowserLink> link, QueuedFrame frame) : link_(std::move(link)), frame_(std::move(frame)) {}
  InFlightFrame(InFlightFrame&&) noexcept = default;
  InFlightFrame& operator=(InFlightFrame&&) = delete;
  ~InFlightFrame();
  const nlohmann::ordered_json& frame() const { return frame_->frame; }
  void mark_delivered() { frame_.reset(); }

 private:
  std::shared_ptr<BrowserLink> link_;
  std::optional<QueuedFrame> frame_;
};

// The writing side of the relay that serves a hub-side link, shared by the relay's writer task and the
// threads that queue frames. While the task waits for frames, a thread that queued one writes the queue out
// itself, as far as the socket takes each frame at once, instead of waking the task's thread to do it; what
// does not fit, and any failure, is left to the task. One writer at a time, and frames leave whole and in
// the queue's order, as the task alone would write them.
class RelayPort {
 public:
  explicit RelayPort(SealedWriter& writer) : writer_(&writer) {}

  // Called after frames were queued: writes the live ones while the task waits. Whether the task must be
  // woken (a write is under way elsewhere, a frame's rest or a failure is left to it, or it has ended).
  bool write_queued(const std::shared_ptr<BrowserLink>& link);

  // --- the relay's writer task ---
  enum class Next { wait, whole, rest, failed };
  // What the task writes next, itself: the frame whose rest was left to it (`rest`), or the oldest live
  // frame (`whole`), given in `frame`; `wait` when the queue holds none, and the port is free for others
  // until the task takes its next; `failed` when a write from another thread failed.
  Next take_for_task(BrowserLink& link, std::optional<QueuedFrame>& frame);
  // The task ends: nobody writes through the port any more. Waits for a write under way on another thread;
  // a frame whose rest was left gives its frame back.
  std::optional<QueuedFrame> close();

 private:
  enum class State { waiting, task_writing, rest_left, failed, closed };
  std::mutex mutex_;  // held across a write through the port from another thread
  SealedWriter* writer_;  // mutex_; the task's, used by others only while it waits
  State state_ = State::waiting;    // mutex_
  std::optional<QueuedFrame> rest_;  // mutex_; the frame whose rest is left to the task
};

// Client side: hands every message from the hub to dispatch_browser_message until the connection ends,
// then marks the link dead, releases every waiting request and removes the DOM sink.
Task<void> run_link_reader(SealedReader reader, std::shared_ptr<BrowserLink> link);

// One request to the extension and its one reply (the round trip). Hub side: queued for the relay;
// client side: sealed and written to the hub. Errors: "browser connection closed", "write to browser
// relay: {cause}", "browser connection closed mid-request", "browser request timed out".
[[nodiscard]] Task<Result<Response>> hub_request(std::shared_ptr<BrowserLink> link, BrowserCommand command,
                                                 std::chrono::nanoseconds limit);
// hub_request with the link's command limit (20 seconds).
[[nodiscard]] Task<Result<Response>> hub_command(std::shared_ptr<BrowserLink> link, BrowserCommand command);

}  // namespace tavrin::cua::web
