#include "cua/web/hub.hpp"

#include <atomic>
#include <cstdlib>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/event_continuation.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "cua/web/environment.hpp"
#include "database/storage/private_storage.hpp"
#include "platform/known_folders.hpp"

namespace tavrin::cua::web {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

struct BrowserHub::HubHandle {
  std::string secret;
  std::shared_ptr<BrowserLink> link;
  std::uint16_t port = 0;
  // Every connection's executor when set; else each gets a strand of its own on the hub's executor.
  std::optional<Executor> connections;
};

struct BrowserHub::Listener {
  explicit Listener(const Executor& executor) : acceptor(executor) {}
  tcp::acceptor acceptor;
  // Connections accepted and not yet past their hello.
  std::atomic<std::size_t> greeting{0};
};

namespace {

// Holds one of the listener's greeting places until the peer's hello has been read (or the peer is gone).
class GreetingPlace {
 public:
  explicit GreetingPlace(std::atomic<std::size_t>& count) : count_(&count) {}
  GreetingPlace(const GreetingPlace&) = delete;
  GreetingPlace& operator=(const GreetingPlace&) = delete;
  ~GreetingPlace() { release(); }
  void release() {
    if (count_) count_->fetch_sub(1);
    count_ = nullptr;
  }

 private:
  std::atomic<std::size_t>* count_;
};

}  // namespace

Result<fs::path> rendezvous_path() {
  if (auto overridden = environment_text("TAVRIN_WEBCHANNEL_FILE")) return fs::path(*overridden);
  auto home = platform::home_dir();
  if (!home) return fail("no home directory");
  return *home / ".tavrin" / "webchannel.json";
}

std::string render_rendezvous(const Rendezvous& record) {
  nlohmann::ordered_json out;
  out["v"] = record.v;
  out["port"] = record.port;
  out["secret"] = record.secret;
  return out.dump(2);
}

Status publish_rendezvous(const Rendezvous& record, const std::function<Result<fs::path>()>& path) {
  TAVRIN_ASSIGN_OR_RETURN(const fs::path target, path());
  const std::string text = render_rendezvous(record);
  // The profile's own folder is kept owner-only; a folder an override names is left as it is.
  return database::storage::write_private_profile_file(target, byte_view(text),
                                                       !environment_text("TAVRIN_WEBCHANNEL_FILE").has_value());
}

std::shared_ptr<BrowserHub> BrowserHub::create(BrowserHubServices services) {
  return std::make_shared<BrowserHub>(std::move(services));
}

BrowserHub::BrowserHub(BrowserHubServices services) : services_(std::move(services)) {}

// The accept loop keeps its listener: once started, the hub serves until the runtime stops.
BrowserHub::~BrowserHub() = default;

std::shared_ptr<const BrowserHub::HubHandle> BrowserHub::handle() const {
  std::lock_guard lock(handle_mutex_);
  return handle_;
}

bool BrowserHub::running() const { return handle() != nullptr; }

std::optional<std::uint16_t> BrowserHub::port() const {
  if (auto h = handle()) return h->port;
  return std::nullopt;
}

std::shared_ptr<BrowserLink> BrowserHub::hub_link() const {
  auto h = handle();
  return h ? h->link : nullptr;
}

std::shared_ptr<BrowserLink> BrowserHub::connected_hub_link() const {
  auto link = hub_link();
  return link && link->browser_channel_connected() ? link : nullptr;
}

bool BrowserHub::browser_channel_connected() const { return connected_hub_link() != nullptr; }

HubStatus BrowserHub::hub_status() const {
  HubStatus status;
  auto link = hub_link();
  status.running = link != nullptr;
  if (link && link->browser_channel_connected()) status.connected_browser = link->current_browser_name();
  return status;
}

Status BrowserHub::republish_rendezvous() {
  auto h = handle();
  if (!h) return fail("hub not started");
  return publish_rendezvous(Rendezvous{kRendezvousVersion, h->port, h->secret}, services_.rendezvous_file);
}

Task<Result<std::uint16_t>> BrowserHub::hub_bind() {
  AsyncMutex::Lock held = co_await hub_start_lock_.lock();
  if (auto h = handle()) co_return h->port;

  auto listener = std::make_shared<Listener>(make_own_strand(services_.executor));
  boost::system::error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  listener->acceptor.open(loopback.protocol(), ec);
  if (!ec) listener->acceptor.bind(loopback, ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(Error(ec.message()).add_context("bind web-channel hub"));
  const tcp::endpoint bound = listener->acceptor.local_endpoint(ec);
  if (ec) co_return fail(Error(ec.message()).add_context("hub local_addr"));

  auto h = std::make_shared<HubHandle>();
  h->secret = services_.make_secret ? services_.make_secret() : random_hex_token(32);
  BrowserLinkServices link_services = services_.link;
  if (!link_services.executor) link_services.executor = services_.executor;
  h->link = BrowserLink::hub_side(std::move(link_services));
  h->port = bound.port();
  if (services_.connection_executor) {
    Executor served = services_.connection_executor(services_.executor);
    if (&asio::query(served, asio::execution::context) != &asio::query(services_.executor, asio::execution::context)) {
      h->connections = std::move(served);
    }
  }
  if (Status published = publish_rendezvous(Rendezvous{kRendezvousVersion, h->port, h->secret},
                                            services_.rendezvous_file);
      !published) {
    listener->acceptor.close(ec);
    co_return fail(published.error());
  }
  {
    std::lock_guard lock(handle_mutex_);
    handle_ = h;
  }
  listener_ = listener;
  spawn(listener->acceptor.get_executor(),
        hub_accept_loop(weak_from_this(), services_.executor, services_.link.timings, listener, h),
        "browser channel hub accept");
  // A start-up detail: the log keeps it, the terminal stays quiet.
  log_line(LogLevel::info, "", "cua::web: extension hub listening on 127.0.0.1:" + std::to_string(h->port),
           LogReach::log_only);
  co_return h->port;
}

Task<void> BrowserHub::hub_accept_loop(std::weak_ptr<BrowserHub> weak, Executor executor,
                                       BrowserChannelTimings timings, std::shared_ptr<Listener> listener,
                                       std::shared_ptr<const HubHandle> h) {
  const auto retry = timings.accept_retry;
  while (listener->acceptor.is_open()) {
    auto socket = std::make_shared<ChannelSocket>(h->connections ? *h->connections : make_own_strand(executor));
    auto [ec] = co_await listener->acceptor.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
    if (!listener->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      co_await sleep_for(retry);
      continue;
    }
    auto hub = weak.lock();
    if (!hub) co_return;
    // Another account's connection is closed before it can cost a read; the user's own peers are not
    // limited in number once their hello is in, but only so many may be greeting at once.
    const Result<std::uint32_t> uid = hub->services_.peer_uid(socket->native_handle());
    if (!uid || *uid != platform::own_uid() || listener->greeting.load() >= kMaxGreetingPeers) {
      boost::system::error_code ignored;
      socket->close(ignored);
      continue;
    }
    listener->greeting.fetch_add(1);
    // Every frame is written whole at once: Nagle's wait for an acknowledgement would only hold back the
    // tail of a large frame, for the peer's delayed acknowledgement.
    boost::system::error_code no_delay_error;
    socket->set_option(tcp::no_delay(true), no_delay_error);
    spawn(socket->get_executor(), hub_accept_peer(socket, h, listener, timings), "browser channel peer");
  }
}

namespace {

void close_socket(ChannelSocket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Forwards one browser frame: an answer to the bridged driver's command, and any event while a driver is
// bridged, to that driver (a failed write drops the bridge); the rest to the link's own dispatch. An answer
// that comes after its command's driver has gone, or after the driver sent the command's id again, is
// dropped: the ids the browser sees are the hub's, and the driver may use the same id for a new request.
Task<void> forward_browser_frame(const std::shared_ptr<BrowserLink>& link, nlohmann::ordered_json& frame) {
  auto driver = co_await link->driver.lock();
  const BrowserLink::AnswerFor answers = link->take_driver_answer(frame, link->bridged_driver.load());
  if (answers == BrowserLink::AnswerFor::late_answer) {
    driver.unlock();
    link->log("cua::web: dropping the browser's late answer to a local driver's command");
    co_return;
  }
  // An answer under a number of the hub's own that is no driver's is for a request of the hub's; events
  // (and answers the hub could not have numbered) go to the bridged driver.
  const bool hub_numbered = frame_request_id(frame).has_value();
  if (answers == BrowserLink::AnswerFor::driver || (!hub_numbered && *driver)) {
    if (*driver) {
      if (Status sent = co_await (*driver)->send_sealed(frame); !sent) driver->reset();
    }
    co_return;
  }
  driver.unlock();
  // A request waiting for this reply resumes on this thread once the reader waits again, rather than on
  // another woken for it.
  SetEventsAsContinuation waiter_follows;
  link->dispatch_browser_message(frame);
}

std::uint64_t driver_frame_ttl_ms(const nlohmann::ordered_json& frame) {
  constexpr std::uint64_t kDefault = 20000;
  if (!frame.is_object()) return kDefault;
  auto ttl = frame.find("ttl_ms");
  if (ttl == frame.end()) return kDefault;
  if (ttl->is_number_unsigned()) return ttl->get<std::uint64_t>();
  if (ttl->is_number_integer() && ttl->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(ttl->get<std::int64_t>());
  return kDefault;
}

nlohmann::ordered_json disarm_frame() {
  nlohmann::ordered_json out;
  out["id"] = 0;
  out["cmd"] = "disarm";
  return out;
}

// Reading for the relay: every browser frame forwarded, until the relay's connection ends.
Task<void> relay_reading(std::shared_ptr<BrowserLink> link, SealedReader& reader) {
  while (true) {
    auto frame = co_await reader.recv_sealed();
    if (!frame || !*frame) co_return;
    co_await forward_browser_frame(link, **frame);
  }
}

// Ends a relay's port when its writing ends, however it ends: a write under way on another thread is
// waited for before the connection can close, and a frame whose rest was left goes back to the front.
class PortClosing {
 public:
  PortClosing(std::shared_ptr<BrowserLink> link, std::shared_ptr<RelayPort> port)
      : link_(std::move(link)), port_(std::move(port)) {}
  PortClosing(const PortClosing&) = delete;
  PortClosing& operator=(const PortClosing&) = delete;
  ~PortClosing() {
    std::optional<QueuedFrame> rest = port_->close();
    link_->clear_relay_port(port_);
    if (rest) link_->put_back(std::move(*rest));
  }

 private:
  std::shared_ptr<BrowserLink> link_;
  std::shared_ptr<RelayPort> port_;
};

// Writing for the relay: every live queued frame, oldest first, either here or, while this waits, by the
// thread that queued it (RelayPort); a frame whose write did not finish goes back to the front when this
// ends.
Task<void> relay_writing(std::shared_ptr<BrowserLink> link, SealedWriter& writer) {
  auto port = std::make_shared<RelayPort>(writer);
  link->set_relay_port(port);
  PortClosing closing(link, port);
  while (true) {
    std::optional<QueuedFrame> next;
    const RelayPort::Next taken = port->take_for_task(*link, next);
    if (taken == RelayPort::Next::failed) co_return;
    if (taken == RelayPort::Next::wait) {
      if (Status woken = co_await link->frame_queued.wait(); !woken) co_return;
      continue;
    }
    InFlightFrame in_flight(link, std::move(*next));
    Status sent;
    if (taken == RelayPort::Next::rest) {
      sent = co_await writer.write_rest();
    } else {
      sent = co_await writer.send_sealed(in_flight.frame());
    }
    if (!sent) co_return;
    in_flight.mark_delivered();
  }
}

}  // namespace

static Task<void> serve_relay(std::shared_ptr<BrowserLink> link, SealedReader reader, SealedWriter writer) {
  using namespace asio::experimental::awaitable_operators;
  // `||` starts its operands in order; the order is drawn per connection so neither side always leads.
  if (std::random_device{}() & 1) {
    co_await (relay_reading(link, reader) || relay_writing(link, writer));
  } else {
    co_await (relay_writing(link, writer) || relay_reading(link, reader));
  }
}

Task<void> BrowserHub::hub_accept_peer(std::shared_ptr<ChannelSocket> socket, std::shared_ptr<const HubHandle> h,
                                       std::shared_ptr<Listener> listener, BrowserChannelTimings timings) {
  GreetingPlace place(listener->greeting);
  auto opened = co_await open_sealed_channel(socket, h->secret, ChannelSide::hub, timings.handshake);
  if (!opened) {
    close_socket(*socket);
    co_return;
  }
  SealedChannel channel = std::move(*opened);
  auto first = co_await with_timeout(channel.reader.recv_sealed(kHelloFrameCap), timings.hello);
  std::optional<HelloFrame> hello;
  if (first && *first) hello = read_hello_frame(**first);
  if (!hello) {
    close_socket(*socket);
    co_return;
  }
  place.release();
  const std::shared_ptr<BrowserLink>& link = h->link;
  switch (classify_peer(*hello)) {
    case PeerKind::browser_relay: {
      unsigned free_slot = 0;
      if (!link->relay_slot.compare_exchange_strong(free_slot, 1)) {
        link->log("cua::web: refusing a second browser relay — one already serves the session");
        break;
      }
      co_await serve_relay(link, std::move(channel.reader), std::move(channel.writer));
      link->relay_slot.store(0);
      break;
    }
    case PeerKind::local_driver: {
      const std::uint64_t driver_number = link->next_driver_number();
      {
        auto driver = co_await link->driver.lock();
        if (*driver) {
          driver.unlock();
          link->log("cua::web: refusing a second local driver — one is already bridged to the hub");
          break;
        }
        driver->emplace(std::move(channel.writer));
        link->bridged_driver.store(driver_number);
      }
      const std::string browser = link->current_browser_name();
      if (!browser.empty()) {
        auto driver = co_await link->driver.lock();
        if (*driver && (*driver)->socket() == socket) {
          nlohmann::ordered_json driver_hello;
          driver_hello["event"] = "hello";
          driver_hello["browser"] = browser;
          driver_hello["version"] = "";
          (void)co_await (*driver)->send_sealed(driver_hello);
        }
      }
      link->log("cua::web: bridged a local driver to the extension (" + browser + ")");
      while (true) {
        auto frame = co_await channel.reader.recv_sealed();
        if (!frame || !*frame) break;
        const auto cap = static_cast<std::uint64_t>(timings.frame_lifetime_cap.count());
        const std::uint64_t ttl_ms = std::min(driver_frame_ttl_ms(**frame), cap);
        link->note_driver_request(**frame, driver_number);
        link->push_queued_frame(std::move(**frame), std::chrono::milliseconds(ttl_ms), FrameSender::driver);
        // Written here when the relay's writer waits; else that writer, woken, takes the frame on this
        // thread once this reader waits again, rather than on another woken for it.
        SetEventsAsContinuation writer_follows;
        link->deliver_queued();
      }
      {
        // A write that failed may have dropped this driver, and another may have bridged since.
        auto driver = co_await link->driver.lock();
        if (*driver && (*driver)->socket() == socket) driver->reset();
        if (link->bridged_driver.load() == driver_number) link->bridged_driver.store(0);
      }
      link->clear_queue();
      link->push_queued_frame(disarm_frame(), timings.frame_lifetime_cap);
      link->deliver_queued();
      break;
    }
    case PeerKind::polling_peer: {
      link->note_poll();
      while (true) {
        auto frame = co_await channel.reader.recv_sealed();
        if (!frame || !*frame) break;
        link->note_poll();
        if (!is_pull_request(**frame)) {
          co_await forward_browser_frame(link, **frame);
          continue;
        }
        auto live = link->pop_live_frame();
        if (!live) {
          if (!co_await channel.writer.send_sealed(empty_pull_reply())) break;
          continue;
        }
        InFlightFrame in_flight(link, std::move(*live));
        if (!co_await channel.writer.send_sealed(in_flight.frame())) break;
        in_flight.mark_delivered();
      }
      break;
    }
  }
  close_socket(*socket);
}

}  // namespace tavrin::cua::web
