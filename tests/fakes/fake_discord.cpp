#include "fakes/fake_discord.hpp"

#include <fstream>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/websocket.hpp"
#include "fakes/fake_http_server.hpp"

namespace tavrin::test {

using nlohmann::json;

// One Gateway connection: what is queued for it and the wake of its writer.
struct FakeDiscord::Peer {
  int number = 0;
  AsyncEvent wake;
  std::deque<std::string> outbox;  // guarded by FakeDiscord::mutex_
  bool open = true;                // guarded by FakeDiscord::mutex_
  std::optional<std::uint16_t> close_code;  // guarded by FakeDiscord::mutex_; closed after the outbox
};

namespace {

boost::asio::awaitable<HttpResponse> answered(HttpResponse response) { co_return response; }

HttpResponse json_answer(int status, const json& body) { return HttpResponse::json(status, body); }

}  // namespace

FakeDiscord::FakeDiscord(FakeDiscordOptions options) : options_(std::move(options)) {
  TestCertificate cert = make_test_certificate({"cdn.discordapp.com", "media.discordapp.net"});
  certificate_pem_ = cert.certificate_pem;
  ca_file_ = (folder_.path() / "discord-ca.pem").string();
  std::ofstream(ca_file_) << certificate_pem_;
  HttpServerOptions server_options;
  server_options.tls = TlsServerIdentity{cert.certificate_pem, cert.private_key_pem};
  server_ = std::make_unique<HttpServer>(io_.get_executor(), std::move(server_options));
  server_->websocket("/", [this](WebSocketConnection& connection) { return serve_gateway(connection); });
  for (const char* method : {"GET", "POST"}) {
    server_->route(method, "/api/v10/*", [this](const HttpRequest& request) { return answered(answer_rest(request)); });
  }
  server_->route("GET", "/attachments/*", [this](const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(request.path.substr(std::string_view("/attachments/").size()));
    if (it == files_.end()) return answered(HttpResponse::text(404, "Not Found"));
    return answered(HttpResponse::text(200, it->second, "application/octet-stream"));
  });
  if (Status started = server_->start(); !started) throw std::runtime_error("fake Discord: " + started.error().what());
  thread_ = std::thread([this] { io_.run(); });
}

FakeDiscord::~FakeDiscord() {
  server_->stop_blocking(std::chrono::milliseconds::zero());
  io_.stop();
  thread_.join();
}

std::string FakeDiscord::api_base() const { return "https://127.0.0.1:" + std::to_string(port()); }
std::string FakeDiscord::gateway_url() const { return "wss://127.0.0.1:" + std::to_string(port()); }

std::map<std::string, std::string> FakeDiscord::environment() const {
  return {{"TAVRIN_DISCORD_API_BASE_URL", api_base()},
          {"TAVRIN_DISCORD_GATEWAY_URL", gateway_url()},
          {"TAVRIN_EXTRA_CA_FILE", ca_file_}};
}

boost::asio::awaitable<void> FakeDiscord::serve_gateway(WebSocketConnection& connection) {
  using namespace boost::asio::experimental::awaitable_operators;
  connection.mark_trusted();
  auto peer = std::make_shared<Peer>();
  {
    std::lock_guard lock(mutex_);
    peer->number = static_cast<int>(peers_.size()) + 1;
    peers_.push_back(peer);
  }
  enqueue(*peer, {{"op", 10}, {"d", {{"heartbeat_interval", options_.heartbeat_interval_ms}}}, {"s", nullptr}, {"t", nullptr}});
  auto reader = [](FakeDiscord* self, WebSocketConnection& ws, std::shared_ptr<Peer> from) -> boost::asio::awaitable<void> {
    for (;;) {
      Result<std::string> text = co_await ws.receive_text();
      if (!text) co_return;
      json frame = json::parse(*text, nullptr, false);
      {
        std::lock_guard lock(self->mutex_);
        self->frames_.push_back({from->number, frame});
      }
      self->answer_frame(*from, frame);
    }
  };
  auto writer = [](FakeDiscord* self, WebSocketConnection& ws, std::shared_ptr<Peer> to) -> boost::asio::awaitable<void> {
    for (;;) {
      std::deque<std::string> batch;
      std::optional<std::uint16_t> close_code;
      {
        std::lock_guard lock(self->mutex_);
        batch.swap(to->outbox);
        close_code = to->close_code;
      }
      for (std::string& text : batch) {
        if (!co_await ws.send_text(std::move(text))) co_return;
      }
      if (close_code) {
        (void)co_await ws.close(*close_code, "Disallowed intent(s).");
        co_return;
      }
      if (!co_await to->wake.wait()) co_return;
    }
  };
  boost::asio::awaitable<void> reading = reader(this, connection, peer);
  boost::asio::awaitable<void> writing = writer(this, connection, peer);
  co_await (std::move(reading) || std::move(writing));
  std::lock_guard lock(mutex_);
  peer->open = false;
}

void FakeDiscord::enqueue(Peer& peer, json frame) {
  {
    std::lock_guard lock(mutex_);
    if (!peer.open) return;
    peer.outbox.push_back(frame.dump());
  }
  peer.wake.set();
}

json FakeDiscord::dispatch(std::string_view name, json data) {
  std::lock_guard lock(mutex_);
  return {{"op", 0}, {"t", name}, {"s", ++sequence_}, {"d", std::move(data)}};
}

void FakeDiscord::dispatch_latest(json frame) {
  std::shared_ptr<Peer> latest;
  {
    std::lock_guard lock(mutex_);
    if (!peers_.empty()) latest = peers_.back();
  }
  if (latest) enqueue(*latest, std::move(frame));
}

void FakeDiscord::answer_frame(Peer& peer, const json& frame) {
  const int op = frame.value("op", -1);
  if (op == 1) {
    bool withhold = false;
    {
      std::lock_guard lock(mutex_);
      withhold = withhold_acks_;
    }
    if (!withhold) enqueue(peer, {{"op", 11}, {"d", nullptr}, {"s", nullptr}, {"t", nullptr}});
  } else if (op == 2) {
    if (options_.identify_close_code) {
      {
        std::lock_guard lock(mutex_);
        peer.close_code = options_.identify_close_code;
      }
      peer.wake.set();
      return;
    }
    const bool ours = frame["d"].value("token", "") == options_.token;
    if (!ours) {
      enqueue(peer, {{"op", 9}, {"d", false}, {"s", nullptr}, {"t", nullptr}});
      return;
    }
    enqueue(peer, dispatch("READY", {{"v", 10},
                                     {"session_id", "fake-session-" + std::to_string(peer.number)},
                                     {"resume_gateway_url", gateway_url() + "/"},
                                     {"user", {{"id", options_.bot_id}, {"username", options_.username}, {"bot", true}}}}));
  } else if (op == 6) {
    enqueue(peer, dispatch("RESUMED", json::object()));
  }
}

std::string FakeDiscord::push_message(const std::string& channel_id, const std::string& author_id,
                                      const std::string& content, json extra) {
  std::string id;
  {
    std::lock_guard lock(mutex_);
    id = std::to_string(next_id_++);
  }
  json message = {{"id", id},
                  {"type", 0},
                  {"channel_id", channel_id},
                  {"author", {{"id", author_id}, {"username", "ada"}}},
                  {"content", content},
                  {"timestamp", "2026-12-29T06:00:00.000000+00:00"},
                  {"attachments", json::array()}};
  message.update(extra);
  {
    std::lock_guard lock(mutex_);
    messages_[id] = message;
  }
  dispatch_latest(dispatch("MESSAGE_CREATE", message));
  return id;
}

void FakeDiscord::push_frame(json frame) { dispatch_latest(std::move(frame)); }
void FakeDiscord::send_reconnect() { dispatch_latest({{"op", 7}, {"d", nullptr}, {"s", nullptr}, {"t", nullptr}}); }

void FakeDiscord::withhold_acks(bool withhold) {
  std::lock_guard lock(mutex_);
  withhold_acks_ = withhold;
}

void FakeDiscord::answer_sends_without_id(bool without_id) {
  std::lock_guard lock(mutex_);
  sends_without_id_ = without_id;
}

void FakeDiscord::put_file(const std::string& path, std::string contents) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(contents);
}

HttpResponse FakeDiscord::answer_rest(const HttpRequest& request) {
  FakeDiscordRequest recorded{request.method, request.path,
                              std::string(request.headers.get("Authorization").value_or("")), request.body};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
  }
  if (recorded.authorization != "Bot " + options_.token) return json_answer(401, {{"message", "401: Unauthorized"}, {"code", 0}});
  const std::string& path = request.path;
  if (request.method == "GET" && path == "/api/v10/users/@me") {
    return json_answer(200, {{"id", options_.bot_id}, {"username", options_.username}, {"bot", true}, {"global_name", nullptr}});
  }
  const std::string prefix = "/api/v10/channels/";
  if (!path.starts_with(prefix)) return json_answer(404, {{"message", "404: Not Found"}, {"code", 0}});
  const std::string rest = path.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  const std::string channel = rest.substr(0, slash);
  const std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
  if (request.method == "POST" && tail == "/messages") {
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("content")) return json_answer(400, {{"message", "Cannot send an empty message"}, {"code", 50006}});
    std::string id;
    bool without_id = false;
    {
      std::lock_guard lock(mutex_);
      id = std::to_string(next_id_++);
      without_id = sends_without_id_;
    }
    json created = {{"id", id},
                    {"type", 0},
                    {"channel_id", channel},
                    {"author", {{"id", options_.bot_id}, {"username", options_.username}, {"bot", true}}},
                    {"content", body["content"]},
                    {"nonce", body.value("nonce", json())}};
    // The Gateway shows the bot its own message, nonce included, as it does for every message created.
    dispatch_latest(dispatch("MESSAGE_CREATE", created));
    if (without_id) created.erase("id");
    return json_answer(200, created);
  }
  if (request.method == "GET" && tail.starts_with("/messages/")) {
    std::lock_guard lock(mutex_);
    auto it = messages_.find(tail.substr(std::string_view("/messages/").size()));
    if (it == messages_.end() || it->second["channel_id"] != channel) {
      return json_answer(404, {{"message", "Unknown Message"}, {"code", 10008}});
    }
    return json_answer(200, it->second);
  }
  return json_answer(404, {{"message", "404: Not Found"}, {"code", 0}});
}

std::vector<FakeDiscordRequest> FakeDiscord::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<json> FakeDiscord::sent_messages() const {
  std::vector<json> out;
  for (const FakeDiscordRequest& request : requests()) {
    if (request.method == "POST" && request.path.ends_with("/messages")) out.push_back(json::parse(request.body, nullptr, false));
  }
  return out;
}

std::vector<FakeGatewayFrame> FakeDiscord::gateway_frames(std::optional<int> op) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeGatewayFrame> out;
  for (const FakeGatewayFrame& frame : frames_) {
    if (!op || frame.frame.value("op", -1) == *op) out.push_back(frame);
  }
  return out;
}

int FakeDiscord::gateway_connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(peers_.size());
}

}  // namespace tavrin::test
