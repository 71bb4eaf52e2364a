#include "cua/replay/web/hub_page_link.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "cua/recorded_action_json.hpp"
#include "cua/web/channel_commands.hpp"
#include "cua/web/channel_stream.hpp"
#include "cua/web/hub.hpp"
#include "cua/web/link.hpp"
#include "cua/web/messages.hpp"

namespace tavrin::cua::replay {
namespace {

namespace asio = boost::asio;

// The hub's DOM event with its selector and consequence read; a part that does not read is left out.
DomEvent read_page_event(const web::DomEvent& event) {
  DomEvent out{.type = event.type, .url = event.url, .value = event.value};
  if (event.selector) {
    if (Result<DomSelector> dom = dom_selector_from_json(*event.selector)) out.selector = std::move(*dom);
  }
  if (event.consequence) {
    if (Result<web::DomConsequence> c = web::dom_consequence_from_json(*event.consequence)) out.consequence = std::move(*c);
  }
  return out;
}

class SinkReceiver final : public DomReceiver {
 public:
  explicit SinkReceiver(web::DomSink sink) : sink_(std::move(sink)) {}
  Task<std::optional<DomSinkMessage>> next() override {
    std::optional<web::DomSinkMessage> message = co_await sink_->pop();
    if (!message) co_return std::nullopt;
    if (const std::string* status = std::get_if<std::string>(&*message)) co_return DomSinkMessage(RecordingStatus{*status});
    co_return DomSinkMessage(read_page_event(std::get<web::DomEvent>(*message)));
  }
  void close() override { sink_->close(); }

 private:
  const web::DomSink sink_;
};

class HubLinkPage final : public PageLink {
 public:
  // `connection`, when given, is this client's own connection to the hub, closed with the page link.
  explicit HubLinkPage(std::shared_ptr<web::BrowserLink> link, std::shared_ptr<web::ChannelSocket> connection = nullptr)
      : link_(std::move(link)), connection_(std::move(connection)) {}
  // The reading task would otherwise keep the connection, and the event loop it runs on, alive after the
  // driver is gone: a replay run on a loop of its own would never end. Closed on the socket's own executor.
  ~HubLinkPage() override {
    if (!connection_) return;
    asio::post(connection_->get_executor(), [connection = connection_] {
      boost::system::error_code ignored;
      connection->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      connection->close(ignored);
    });
  }

  Task<Result<PageReply>> request(nlohmann::ordered_json command, std::chrono::milliseconds limit) override {
    Task<Result<web::Response>> asking = web::hub_request(link_, std::move(command), limit);
    Result<web::Response> reply = co_await std::move(asking);
    if (!reply) co_return fail(std::move(reply.error()));
    co_return PageReply{.ok = reply->ok, .value = std::move(reply->value), .error = std::move(reply->error)};
  }
  std::string current_browser_name() const override { return link_->current_browser_name(); }
  std::shared_ptr<DomReceiver> install_dom_sink() override {
    return std::make_shared<SinkReceiver>(link_->install_dom_sink());
  }
  void remove_dom_sink() override { link_->remove_dom_sink(); }

 private:
  const std::shared_ptr<web::BrowserLink> link_;
  const std::shared_ptr<web::ChannelSocket> connection_;
};

class HubOfThisProcess final : public InProcessHub {
 public:
  HubOfThisProcess(std::shared_ptr<web::BrowserHub> hub, ExtensionDriverOptions options)
      : hub_(std::move(hub)), options_(std::move(options)) {}
  bool running() const override { return hub_->running(); }
  bool browser_channel_connected() const override { return hub_->connected_hub_link() != nullptr; }
  std::shared_ptr<HubPageDriver> attach_driver() override {
    std::shared_ptr<web::BrowserLink> link = hub_->connected_hub_link();
    if (!link) return nullptr;
    return std::make_shared<ExtensionDriver>(page_link_over(std::move(link)), options_);
  }

 private:
  const std::shared_ptr<web::BrowserHub> hub_;
  const ExtensionDriverOptions options_;
};

}  // namespace

std::shared_ptr<PageLink> page_link_over(std::shared_ptr<web::BrowserLink> link) {
  return std::make_shared<HubLinkPage>(std::move(link));
}

std::shared_ptr<InProcessHub> in_process_hub(std::shared_ptr<web::BrowserHub> hub, ExtensionDriverOptions options) {
  return std::make_shared<HubOfThisProcess>(std::move(hub), std::move(options));
}

Task<Result<std::shared_ptr<HubPageDriver>>> connect_hub_client(const RendezvousRecord& record,
                                                               ExtensionDriverOptions options) {
  // The connection is served where the program serves its connections (a lane of its own when called on
  // the process's pool), and the link's one count-down of request deadlines runs there too: a request then
  // arms no timer of its own.
  const Executor executor = Runtime::connection_executor(co_await asio::this_coro::executor);
  auto socket = std::make_shared<web::ChannelSocket>(executor);
  boost::system::error_code connect_error;
  const asio::ip::tcp::endpoint hub(asio::ip::address_v4::loopback(), record.port);
  co_await socket->async_connect(hub, asio::redirect_error(asio::use_awaitable, connect_error));
  if (connect_error) co_return fail(connect_error.message());
  socket->set_option(asio::ip::tcp::no_delay(true), connect_error);
  // The link's diagnostics (the extension's hello and status as the hub relays them) are detail for the log.
  web::BrowserLinkServices link_services;
  link_services.log_line = [](std::string_view line) { log_line(LogLevel::info, "", line, LogReach::log_only); };
  link_services.executor = executor;
  Task<Result<web::SealedChannel>> opening =
      web::open_sealed_channel(socket, record.secret, web::ChannelSide::peer, link_services.timings.handshake);
  Result<web::SealedChannel> channel = co_await std::move(opening);
  if (!channel) co_return fail(web::outermost_message(channel.error()));
  const nlohmann::ordered_json hello = web::client_hello();
  Task<Status> greeting = channel->writer.send_sealed(hello);
  const Status greeted = co_await std::move(greeting);
  if (!greeted) co_return fail(Error("send client hello"));
  std::shared_ptr<web::BrowserLink> link = web::BrowserLink::client_side(std::move(channel->writer), link_services);
  // The reading task holds the connection until the hub ends it or the driver goes; nothing waits for it.
  Task<void> reading = web::run_link_reader(std::move(channel->reader), link);
  spawn(executor, std::move(reading), "browser channel client reader");
  auto page = std::make_shared<HubLinkPage>(std::move(link), std::move(socket));
  co_return std::shared_ptr<HubPageDriver>(std::make_shared<ExtensionDriver>(std::move(page), options));
}

PageDriverServices hub_page_driver_services(std::shared_ptr<web::BrowserHub> hub, ExtensionDriverOptions options) {
  PageDriverServices services;
  if (hub) services.in_process_hub = in_process_hub(std::move(hub), options);
  services.connect = [options](const RendezvousRecord& record) {
    return connect_hub_client(record, options);
  };
  return services;
}

}  // namespace tavrin::cua::replay
