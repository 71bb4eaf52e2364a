#include "cua/web/link.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/event_continuation.hpp"
#include "core/log.hpp"

namespace tavrin::cua::web {

std::size_t SeededIdHash::operator()(std::uint64_t id) const noexcept {
  // splitmix64 of the id under the seed.
  std::uint64_t z = id + seed + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

namespace {

// Takes the request waiting under `id` out of `pending`, its deadline with it; the caller holds their lock.
template <class Pending, class Deadlines>
std::optional<typename Pending::mapped_type> take_pending(Pending& pending, Deadlines& deadlines, std::uint64_t id) {
  auto found = pending.find(id);
  if (found == pending.end()) return std::nullopt;
  if (found->second.deadline) deadlines.erase(*found->second.deadline);
  std::optional<typename Pending::mapped_type> taken(std::move(found->second));
  pending.erase(found);
  return taken;
}

std::uint64_t random_seed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) | device();
}

}  // namespace

std::optional<std::uint64_t> frame_request_id(const nlohmann::ordered_json& frame) {
  if (!frame.is_object()) return std::nullopt;
  auto found = frame.find("id");
  if (found == frame.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto value = found->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::shared_ptr<BrowserLink> BrowserLink::hub_side(BrowserLinkServices services) {
  return std::make_shared<BrowserLink>(LinkSide::hub, std::nullopt, std::move(services));
}

std::shared_ptr<BrowserLink> BrowserLink::client_side(SealedWriter writer, BrowserLinkServices services) {
  return std::make_shared<BrowserLink>(LinkSide::client, std::move(writer), std::move(services));
}

BrowserLink::BrowserLink(LinkSide side, std::optional<SealedWriter> sealed_writer, BrowserLinkServices services)
    : writer(std::move(sealed_writer)),
      side_(side),
      services_(std::move(services)),
      count_down_executor_(services_.executor ? Executor(boost::asio::make_strand(services_.executor)) : Executor{}),
      pending_(16, SeededIdHash{random_seed()}) {}

void BrowserLink::log(std::string_view line) const {
  if (services_.log_line) {
    services_.log_line(line);
  } else {
    print_stderr_line(line);
  }
}

void BrowserLink::push_queued_frame(nlohmann::ordered_json frame, std::chrono::nanoseconds lifetime,
                                    FrameSender sender) {
  const MonotonicTime now = services_.clock->monotonic_now();
  const auto kept = std::min<std::chrono::nanoseconds>(lifetime, services_.timings.frame_lifetime_cap);
  std::lock_guard lock(queue_mutex_);
  if (queue_.size() >= kQueuedFrameLimit) queue_.pop_front();
  queue_.push_back(QueuedFrame{std::move(frame), now + kept, sender});
}

std::optional<QueuedFrame> BrowserLink::pop_live_frame() {
  const MonotonicTime now = services_.clock->monotonic_now();
  std::size_t expired = 0;
  std::optional<QueuedFrame> live;
  {
    std::lock_guard lock(queue_mutex_);
    while (!queue_.empty()) {
      QueuedFrame front = std::move(queue_.front());
      queue_.pop_front();
      if (front.deadline > now) {
        live = std::move(front);
        break;
      }
      ++expired;
    }
  }
  // Logged after the lock: the line's sink may take its own.
  for (std::size_t i = 0; i < expired; ++i) log("cua::web: dropping a queued frame whose request already timed out");
  return live;
}

void BrowserLink::put_back(QueuedFrame frame) {
  std::lock_guard lock(queue_mutex_);
  if (queue_.size() >= kQueuedFrameLimit) queue_.pop_back();
  queue_.push_front(std::move(frame));
}

std::size_t BrowserLink::remove_frames_with_id(std::uint64_t id) {
  std::lock_guard lock(queue_mutex_);
  return std::erase_if(queue_, [id](const QueuedFrame& queued) {
    return queued.sender == FrameSender::hub && frame_request_id(queued.frame) == id;
  });
}

std::uint64_t BrowserLink::take_request_id() { return next_id_.fetch_add(1); }

void BrowserLink::note_driver_request(nlohmann::ordered_json& frame, std::uint64_t driver) {
  if (!frame_request_id(frame)) return;  // no request, or one the browser cannot answer
  const std::uint64_t number = take_request_id();
  std::lock_guard lock(driver_requests_mutex_);
  for (DriverRequest& noted : driver_requests_) {
    if (noted.driver == driver && noted.id == frame["id"]) noted.sent_again = true;
  }
  if (driver_requests_.size() >= kQueuedFrameLimit) driver_requests_.pop_front();
  driver_requests_.push_back(DriverRequest{number, std::exchange(frame["id"], number), driver, false});
}

BrowserLink::AnswerFor BrowserLink::take_driver_answer(nlohmann::ordered_json& message, std::uint64_t bridged) {
  const std::optional<std::uint64_t> number = frame_request_id(message);
  if (!number) return AnswerFor::other;
  std::lock_guard lock(driver_requests_mutex_);
  auto found = std::find_if(driver_requests_.begin(), driver_requests_.end(),
                            [number](const DriverRequest& noted) { return noted.number == *number; });
  if (found == driver_requests_.end()) return AnswerFor::other;
  DriverRequest answered = std::move(*found);
  driver_requests_.erase(found);
  if (answered.driver != bridged || answered.sent_again) return AnswerFor::late_answer;
  message["id"] = std::move(answered.id);
  return AnswerFor::driver;
}

void BrowserLink::clear_queue() {
  std::lock_guard lock(queue_mutex_);
  queue_.clear();
}

std::size_t BrowserLink::queued_frames() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

void BrowserLink::note_poll() {
  const MonotonicTime now = services_.clock->monotonic_now();
  std::lock_guard lock(poll_mutex_);
  last_poll_at_ = now;
}

bool BrowserLink::browser_channel_connected() const {
  if (side_ == LinkSide::client) return alive.load();
  {
    std::lock_guard lock(poll_mutex_);
    if (last_poll_at_ && services_.clock->monotonic_now() - *last_poll_at_ < services_.timings.poll_liveness) {
      return true;
    }
  }
  return relay_slot.load() != 0;
}

std::string BrowserLink::current_browser_name() const {
  std::lock_guard lock(browser_mutex_);
  return browser_;
}

DomSink BrowserLink::install_dom_sink() {
  auto sink = std::make_shared<AsyncQueue<DomSinkMessage>>();
  DomSink previous;
  {
    std::lock_guard lock(sink_mutex_);
    previous = std::exchange(dom_sink_, sink);
  }
  if (previous) previous->close();
  return sink;
}

void BrowserLink::remove_dom_sink() {
  DomSink previous;
  {
    std::lock_guard lock(sink_mutex_);
    previous = std::exchange(dom_sink_, nullptr);
  }
  if (previous) previous->close();
}

void BrowserLink::dispatch_browser_message(const nlohmann::ordered_json& message) {
  if (message.is_object() && message.contains("id")) {
    auto response = read_response(message);
    if (!response) return;
    std::optional<OneShotSender<ReplyOutcome>> waiter;
    {
      std::lock_guard lock(pending_mutex_);
      auto found = pending_.find(response->id);
      if (found == pending_.end()) return;
      waiter.emplace(std::move(found->second.reply));
      if (found->second.deadline) deadlines_.erase(*found->second.deadline);
      pending_.erase(found);
    }
    (void)waiter->send(std::move(*response));  // a waiter that gave up is no error
    return;
  }
  auto event = read_event(message);
  if (!event) return;
  if (auto* hello = std::get_if<HelloEvent>(&*event)) {
    log("cua::web: extension connected (" + hello->browser + " " + hello->version + ")");
    std::lock_guard lock(browser_mutex_);
    browser_ = hello->browser;
    return;
  }
  if (auto* status = std::get_if<StatusEvent>(&*event)) {
    if (status->state == "capturing" || status->state == "armed_no_page") {
      std::lock_guard lock(sink_mutex_);
      if (dom_sink_) {
        (void)dom_sink_->push(status->state);
        return;
      }
    }
    log("cua::web: extension status: " + status->state);
    return;
  }
  std::lock_guard lock(sink_mutex_);
  if (dom_sink_) (void)dom_sink_->push(std::get<DomEvent>(std::move(*event)));
}

OneShotReceiver<ReplyOutcome> BrowserLink::register_pending(std::uint64_t id) {
  auto [sender, receiver] = make_one_shot<ReplyOutcome>();
  std::optional<PendingRequest> replaced;  // ends after the lock: its waiter may resume at once
  std::lock_guard lock(pending_mutex_);
  replaced = take_pending(pending_, deadlines_, id);
  pending_.emplace(id, PendingRequest{std::move(sender), std::nullopt});
  return std::move(receiver);
}

namespace {

// The link's count-down: it waits for the earliest deadline it was given, ends the waits due by then and
// goes on to the next deadline while it is still the link's. It holds the link weakly: a link nobody
// uses any more goes, and this with it at its next turn.
Task<void> count_down_deadlines(std::weak_ptr<BrowserLink> weak, RequestClock::time_point at, std::uint64_t generation) {
  auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
  if (auto link = weak.lock(); !link || !link->track_count_down(timer, generation)) co_return;
  while (true) {
    {
      // The deadlines are on the link's clock: the wait is the time left by it.
      auto link = weak.lock();
      if (!link) co_return;
      timer->expires_after(at - link->services().clock->monotonic_now());
    }
    // Only the link's end cancels this wait (and the runtime's, which drops it unresumed); a wake for any
    // other reason only looks at the deadlines early.
    (void)co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto link = weak.lock();
    if (!link) co_return;
    std::optional<RequestClock::time_point> next = link->end_due_requests(generation);
    if (!next) co_return;
    at = *next;
  }
}

}  // namespace

void BrowserLink::start_deadline(std::uint64_t id, RequestClock::time_point at) {
  std::optional<std::uint64_t> started;
  {
    std::lock_guard lock(pending_mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end()) return;  // answered or released already
    found->second.deadline = deadlines_.emplace(at, id);
    // A count-down already waiting for an earlier time reaches this one in its turn; an earlier deadline
    // starts one of its own, and the later one ends at its time without going on.
    if (!count_down_at_ || at < *count_down_at_) {
      count_down_at_ = at;
      started = ++count_down_generation_;
    }
  }
  if (started) {
    spawn(count_down_executor_, count_down_deadlines(weak_from_this(), at, *started), "browser request deadlines");
  }
}

std::optional<RequestClock::duration> BrowserLink::time_out_request_at(std::uint64_t id, RequestClock::time_point at) {
  std::optional<OneShotSender<ReplyOutcome>> due;
  {
    std::lock_guard lock(pending_mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end()) return std::nullopt;
    if (const MonotonicTime now = services_.clock->monotonic_now(); now < at) return at - now;
    if (found->second.deadline) deadlines_.erase(*found->second.deadline);
    due.emplace(std::move(found->second.reply));
    pending_.erase(found);
  }
  (void)due->send(fail("browser request timed out"));
  return std::nullopt;
}

std::optional<RequestClock::time_point> BrowserLink::end_due_requests(std::uint64_t generation) {
  const RequestClock::time_point now = services_.clock->monotonic_now();
  std::vector<OneShotSender<ReplyOutcome>> due;
  std::optional<RequestClock::time_point> next;
  {
    std::lock_guard lock(pending_mutex_);
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      if (auto found = pending_.find(deadlines_.begin()->second); found != pending_.end()) {
        due.push_back(std::move(found->second.reply));
        pending_.erase(found);
      }
      deadlines_.erase(deadlines_.begin());
    }
    if (generation == count_down_generation_) {
      if (deadlines_.empty()) {
        count_down_at_.reset();
      } else {
        next = count_down_at_ = deadlines_.begin()->first;
      }
    }
  }
  // Outside the lock: a waiter may resume at once.
  for (OneShotSender<ReplyOutcome>& reply : due) (void)reply.send(fail("browser request timed out"));
  return next;
}

void BrowserLink::remove_pending(std::uint64_t id) {
  std::optional<PendingRequest> dropped;  // ends after the lock
  std::lock_guard lock(pending_mutex_);
  dropped = take_pending(pending_, deadlines_, id);
}

void BrowserLink::clear_pending() {
  decltype(pending_) dropped(0, SeededIdHash{});
  std::vector<std::weak_ptr<boost::asio::steady_timer>> count_downs;
  {
    std::lock_guard lock(pending_mutex_);
    dropped.swap(pending_);
    deadlines_.clear();
    count_downs.swap(count_downs_);
  }
  // A count-down left waiting for a deadline nobody has any more would keep a loop of the link's own
  // running until then. Its timer is only touched on its strand.
  for (const auto& weak : count_downs) {
    if (auto timer = weak.lock()) {
      boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
  }
}

bool BrowserLink::track_count_down(const std::shared_ptr<boost::asio::steady_timer>& timer, std::uint64_t generation) {
  std::lock_guard lock(pending_mutex_);
  // Cleared before this count-down began: nothing to wait for, and the next deadline starts a new one.
  if (deadlines_.empty()) {
    if (generation == count_down_generation_) count_down_at_.reset();
    return false;
  }
  std::erase_if(count_downs_, [](const auto& weak) { return weak.expired(); });
  count_downs_.push_back(timer);
  return true;
}

std::size_t BrowserLink::pending_requests() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

void BrowserLink::deliver_queued() {
  std::shared_ptr<RelayPort> port;
  {
    std::lock_guard lock(relay_port_mutex_);
    port = relay_port_;
  }
  if (port && !port->write_queued(shared_from_this())) return;
  frame_queued.set();
}

void BrowserLink::set_relay_port(std::shared_ptr<RelayPort> port) {
  std::lock_guard lock(relay_port_mutex_);
  relay_port_ = std::move(port);
}

void BrowserLink::clear_relay_port(const std::shared_ptr<RelayPort>& port) {
  std::lock_guard lock(relay_port_mutex_);
  if (relay_port_ == port) relay_port_.reset();
}

bool RelayPort::write_queued(const std::shared_ptr<BrowserLink>& link) {
  // Busy elsewhere: whoever holds the port writes on or wakes the task, and the task takes what is left.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || state_ != State::waiting) return true;
  while (std::optional<QueuedFrame> live = link->pop_live_frame()) {
    const Result<bool> whole = writer_->send_sealed_now(live->frame);
    if (!whole) {
      // As when the task's own write fails: the frame goes back to the front and the relay ends.
      link->put_back(std::move(*live));
      state_ = State::failed;
      return true;
    }
    if (!*whole) {
      rest_ = std::move(live);
      state_ = State::rest_left;
      return true;
    }
  }
  return false;
}

RelayPort::Next RelayPort::take_for_task(BrowserLink& link, std::optional<QueuedFrame>& frame) {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case State::failed:
    case State::closed:
      return Next::failed;
    case State::rest_left:
      frame = std::exchange(rest_, std::nullopt);
      state_ = State::task_writing;
      return Next::rest;
    case State::waiting:
    case State::task_writing:
      break;
  }
  frame = link.pop_live_frame();
  state_ = frame ? State::task_writing : State::waiting;
  return frame ? Next::whole : Next::wait;
}

std::optional<QueuedFrame> RelayPort::close() {
  std::lock_guard lock(mutex_);
  state_ = State::closed;
  writer_ = nullptr;
  return std::exchange(rest_, std::nullopt);
}

InFlightFrame::~InFlightFrame() {
  if (frame_ && link_) link_->put_back(std::move(*frame_));
}

Task<void> run_link_reader(SealedReader reader, std::shared_ptr<BrowserLink> link) {
  while (true) {
    auto message = co_await reader.recv_sealed();
    if (!message || !*message) break;
    // A request waiting for this reply resumes on this thread once the reader waits again, rather than on
    // another woken for it.
    SetEventsAsContinuation waiter_follows;
    link->dispatch_browser_message(**message);
  }
  link->alive.store(false);
  link->clear_pending();
  link->remove_dom_sink();
}

namespace {

// Takes a request's entry off the link when its sending ends without the request sent: refused, failed, or
// left by a throw (a writer wait given up by the caller, a write that threw). Such an entry has no deadline
// yet and would stay until the connection ends.
// A request's own deadline on its caller's executor, read on the link's clock: a wake before the clock
// reaches it waits again for the time left. The timer lives in its own handler; an answered request
// ends the chain at its next wake.
void time_out_when_due(const Executor& executor, std::weak_ptr<BrowserLink> weak, std::uint64_t id,
                       RequestClock::time_point at, RequestClock::duration wait) {
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, wait);
  timer->async_wait([timer, executor, weak = std::move(weak), id, at](const boost::system::error_code& ec) {
    if (ec) return;
    auto owner = weak.lock();
    if (!owner) return;
    if (auto left = owner->time_out_request_at(id, at)) time_out_when_due(executor, weak, id, at, *left);
  });
}

class PendingUntilSent {
 public:
  PendingUntilSent(std::shared_ptr<BrowserLink> link, std::uint64_t id) : link_(std::move(link)), id_(id) {}
  PendingUntilSent(const PendingUntilSent&) = delete;
  PendingUntilSent& operator=(const PendingUntilSent&) = delete;
  ~PendingUntilSent() {
    if (!sent_) link_->remove_pending(id_);
  }
  void sent() { sent_ = true; }

 private:
  std::shared_ptr<BrowserLink> link_;
  std::uint64_t id_;
  bool sent_ = false;
};

}  // namespace

Task<Result<Response>> hub_request(std::shared_ptr<BrowserLink> link, BrowserCommand command,
                                   std::chrono::nanoseconds limit) {
  if (!link->browser_channel_connected()) co_return fail("browser connection closed");
  const std::uint64_t id = link->take_request_id();
  OneShotReceiver<ReplyOutcome> reply = link->register_pending(id);
  PendingUntilSent sending(link, id);
  const auto ttl_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  nlohmann::ordered_json message;
  try {
    message = build_command(id, ttl_ms, std::move(command));
  } catch (const nlohmann::ordered_json::exception& e) {
    co_return fail(e.what());
  }
  // Queued, a message that cannot be written would end the relay that takes it, and the next one after it.
  if (Status writable = check_json_text(message); !writable) {
    co_return fail(std::move(writable.error()));
  }
  if (link->side() == LinkSide::hub) {
    // Likewise one too long to seal: the relay would take it, fail to seal it and end, and the frame,
    // put back first, would end the next relay too.
    if (compact_json_size(message) > wire::kPlaintextLimit) {
      co_return fail("write to browser relay: IPC frame exceeds limit");
    }
    link->push_queued_frame(std::move(message), limit);
    // Written here when the relay's writer waits; else that writer, woken, takes the frame on this thread
    // once this request waits too when both share it, rather than on another woken for it.
    SetEventsAsContinuation writer_follows;
    link->deliver_queued();
  } else {
    Status sent = fail("browser connection closed");
    {
      auto writer = co_await link->writer.lock();
      if (*writer) sent = co_await (*writer)->send_sealed(message);
    }
    if (!sent) co_return fail("write to browser relay: " + sent.error().message());
  }
  sending.sent();
  // A limit too far off to count down is no limit.
  constexpr auto kUnbounded = std::chrono::hours(24 * 365 * 100);
  // Counted on the link's clock. Without the link's count-down, the request's own timer ends the wait from
  // its handler: an answer then only cancels it, and nothing waits for the cancelled timer to wind down.
  std::optional<boost::asio::steady_timer> own_deadline;
  const auto wait = std::chrono::duration_cast<RequestClock::duration>(limit);
  const RequestClock::time_point deadline = link->services().clock->monotonic_now() + wait;
  if (limit < kUnbounded && link->services().executor) {
    link->start_deadline(id, deadline);
  } else if (limit < kUnbounded) {
    const Executor executor = co_await boost::asio::this_coro::executor;
    own_deadline.emplace(executor, limit);
    own_deadline->async_wait(
        [executor, weak = std::weak_ptr<BrowserLink>(link), id, deadline](const boost::system::error_code& ec) {
          if (ec) return;
          auto owner = weak.lock();
          if (!owner) return;
          if (auto left = owner->time_out_request_at(id, deadline)) time_out_when_due(executor, weak, id, deadline, *left);
        });
  }
  std::optional<ReplyOutcome> answered = co_await reply.receive();
  if (!answered) {
    // Released by the link, or a wait given up by its caller, whose entry goes with it.
    link->remove_pending(id);
    co_return fail("browser connection closed mid-request");
  }
  if (!*answered && link->side() == LinkSide::hub) link->remove_frames_with_id(id);
  co_return std::move(*answered);
}

Task<Result<Response>> hub_command(std::shared_ptr<BrowserLink> link, BrowserCommand command) {
  const std::chrono::nanoseconds limit = link->services().timings.command;
  co_return co_await hub_request(std::move(link), std::move(command), limit);
}

}  // namespace tavrin::cua::web
