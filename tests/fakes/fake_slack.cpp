#include "fakes/fake_slack.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/http_server.hpp"
#include "core/websocket.hpp"

namespace tavrin::test {
namespace {

namespace net = boost::asio;
using nlohmann::json;

HttpResponse slack_json(const json& body) { return HttpResponse::json(200, body); }
HttpResponse refused(std::string_view error) { return slack_json({{"ok", false}, {"error", std::string(error)}}); }

RecordedRequest recorded_of(const HttpRequest& request) {
  RecordedRequest out{request.method, request.target, request.path, {}, request.body};
  for (const auto& field : request.headers.fields()) out.headers.emplace_back(field.name, field.value);
  return out;
}

}  // namespace

struct FakeSlack::Impl {
  FakeSlackOptions options;
  net::io_context io;
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  std::string certificate_pem;

  mutable std::mutex mutex;
  // Guarded by mutex.
  std::map<std::string, std::vector<RecordedRequest>> requests;
  std::vector<RecordedRequest> downloads;
  std::vector<json> posts;
  std::map<std::string, std::vector<json>> history;  // by channel, oldest first
  std::map<std::string, std::vector<FakeReply>> scripted;
  std::map<std::string, std::size_t> served;
  std::map<std::string, json> files;                 // by id
  std::map<std::string, std::string> file_contents;  // by url_private path
  std::deque<std::string> outgoing;
  std::vector<std::string> acknowledgements;
  std::size_t connections = 0;
  std::uint64_t connection_epoch = 0;  // the open connection's number; earlier ones stop sending
  int next_envelope = 1;
  int next_event = 1;
  std::vector<std::string> post_timestamps;
  std::int64_t next_ts = 0;  // the seconds of the next post's ts at the least

  std::string bearer(const HttpRequest& request) const {
    auto header = request.headers.get("Authorization");
    if (!header || !header->starts_with("Bearer ")) return {};
    return std::string(header->substr(7));
  }

  std::optional<FakeReply> scripted_answer(const std::string& method) {
    auto it = scripted.find(method);
    if (it == scripted.end() || it->second.empty()) return std::nullopt;
    std::size_t& n = served[method];
    const FakeReply& reply = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    return reply;
  }

  // Stamped at the post's own time, as Slack stamps it, so that a history search from the send time finds
  // it however long the test ran before; unique and rising.
  std::string new_ts() {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    next_ts = std::max(next_ts, now);
    return fmt::format("{}.{:06}", next_ts++, 100);
  }

  HttpResponse answer(const HttpRequest& request, const std::string& method) {
    std::lock_guard lock(mutex);
    requests[method].push_back(recorded_of(request));
    const std::string token = bearer(request);
    std::optional<HttpResponse> computed;
    if (method == "auth.test") {
      if (token != options.bot_token) {
        computed = refused("invalid_auth");
      } else {
        computed = slack_json({{"ok", true}, {"team_id", options.team_id}, {"user_id", options.bot_user_id},
                               {"team", options.team}, {"user", options.bot_user}, {"bot_id", options.bot_id}});
        if (options.scopes) computed->headers.set("x-oauth-scopes", *options.scopes);
      }
    } else if (method == "apps.connections.open") {
      computed = token != options.app_token
                     ? refused("invalid_auth")
                     : slack_json({{"ok", true}, {"url", fmt::format("wss://127.0.0.1:{}/link?ticket={}", server->port(),
                                                                     connections + 1)}});
    } else if (token != options.bot_token) {
      computed = refused("invalid_auth");
    } else if (method == "chat.postMessage") {
      computed = post(request);
    } else if (method == "conversations.history") {
      computed = history_page(request);
    } else if (method == "files.info") {
      auto it = files.find(request.query_param("file").value_or(""));
      computed = it == files.end() ? refused("file_not_found") : slack_json({{"ok", true}, {"file", it->second}});
    } else {
      computed = refused("unknown_method");
    }
    if (auto reply = scripted_answer(method)) {
      HttpResponse response;
      response.status = reply->status;
      response.headers.set("Content-Type", "application/json");
      for (const auto& [name, value] : reply->headers) response.headers.set(name, value);
      response.body = reply->body;
      return response;
    }
    return std::move(*computed);
  }

  HttpResponse post(const HttpRequest& request) {
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("channel") || !body["channel"].is_string()) return refused("channel_not_found");
    posts.push_back(body);
    const std::string channel = body["channel"];
    const std::string ts = new_ts();
    post_timestamps.push_back(ts);
    json message = {{"type", "message"}, {"user", options.bot_user_id}, {"bot_id", options.bot_id},
                    {"text", body.value("text", "")}, {"ts", ts}};
    if (body.contains("metadata")) message["metadata"] = body["metadata"];
    history[channel].push_back(message);
    if (options.echo_posts) {
      json event = message;
      event.erase("metadata");
      event["channel"] = channel;
      outgoing.push_back(envelope_of(std::move(event)).dump());
    }
    return slack_json({{"ok", true}, {"channel", channel}, {"ts", ts}, {"message", message}});
  }

  HttpResponse history_page(const HttpRequest& request) {
    const std::string channel = request.query_param("channel").value_or("");
    const double oldest = std::stod(request.query_param("oldest").value_or("0"));
    const bool metadata = request.query_param("include_all_metadata") == "true";
    std::size_t limit = options.history_page;
    if (auto asked = request.query_param("limit")) limit = std::min<std::size_t>(limit, std::stoul(*asked));
    const std::string cursor = request.query_param("cursor").value_or("");
    const std::size_t start = cursor.empty() ? 0 : std::stoul(cursor.substr(1));
    std::vector<json> newest_first;
    for (auto it = history[channel].rbegin(); it != history[channel].rend(); ++it) {
      if (std::stod(it->value("ts", "0")) < oldest) continue;
      json message = *it;
      if (!metadata) message.erase("metadata");
      newest_first.push_back(std::move(message));
    }
    json page = json::array();
    for (std::size_t i = start; i < newest_first.size() && i < start + limit; ++i) page.push_back(newest_first[i]);
    json reply = {{"ok", true}, {"messages", page}, {"has_more", start + limit < newest_first.size()}};
    reply["response_metadata"] = {{"next_cursor", start + limit < newest_first.size() ? "c" + std::to_string(start + limit) : ""}};
    return slack_json(reply);
  }

  // An events_api envelope around `event` (guarded by mutex).
  json envelope_of(json event) {
    if (!event.contains("ts")) event["ts"] = new_ts();
    return {{"type", "events_api"},
            {"envelope_id", "e" + std::to_string(next_envelope++)},
            {"accepts_response_payload", false},
            {"payload",
             {{"team_id", options.team_id}, {"event_id", "Ev" + std::to_string(next_event++)}, {"type", "event_callback"}, {"event", event}}}};
  }

  net::awaitable<void> read_acknowledgements(WebSocketConnection& ws, std::shared_ptr<std::atomic<bool>> ended) {
    for (;;) {
      auto text = co_await ws.receive_text();
      if (!text) break;
      json ack = json::parse(*text, nullptr, false);
      std::lock_guard lock(mutex);
      if (ack.is_object() && ack.contains("envelope_id") && ack["envelope_id"].is_string())
        acknowledgements.push_back(ack["envelope_id"]);
    }
    *ended = true;
  }

  net::awaitable<void> serve_socket(WebSocketConnection& ws) {
    // A stopping server cancels this handler; it still waits for its reader, which holds the connection.
    co_await net::this_coro::throw_if_cancelled(false);
    std::uint64_t epoch = 0;
    {
      std::lock_guard lock(mutex);
      epoch = ++connection_epoch;
      ++connections;
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto reader_done = std::make_shared<std::atomic<bool>>(!options.answer_pings);
    auto executor = co_await net::this_coro::executor;
    if (options.answer_pings) {
      net::co_spawn(
          executor,
          [this, &ws, ended, reader_done]() -> net::awaitable<void> {
            co_await read_acknowledgements(ws, ended);
            *reader_done = true;
          },
          net::detached);
    }
    std::string hello = json{{"type", "hello"}, {"num_connections", 1}}.dump();
    if (!co_await ws.send_text(std::move(hello))) *ended = true;
    net::steady_timer timer(executor);
    std::vector<std::string> sent;  // on this connection
    bool disconnecting = false;  // after a disconnect request nothing more is sent; the client closes
    while (!*ended) {
      // A stopping server's cancellation ends the loop even when it came between two waits.
      if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none) break;
      std::optional<std::string> frame;
      {
        std::lock_guard lock(mutex);
        if (epoch != connection_epoch) break;
        if (!outgoing.empty() && !disconnecting) {
          frame = std::move(outgoing.front());
          outgoing.pop_front();
        }
      }
      if (frame) {
        disconnecting = frame->find(R"("type":"disconnect")") != std::string::npos;
        sent.push_back(*frame);
        if (!co_await ws.send_text(std::move(*frame))) break;
        continue;
      }
      timer.expires_after(std::chrono::milliseconds(5));
      auto waited = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
      if (std::get<0>(waited)) break;
    }
    ws.drop();
    while (!*reader_done) co_await net::post(executor, net::use_awaitable);
    // Like Slack, an envelope left unacknowledged comes again on the next connection.
    std::lock_guard lock(mutex);
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      const json envelope = json::parse(*it, nullptr, false);
      if (!envelope.is_object() || envelope.value("type", "") != "events_api") continue;
      const std::string id = envelope.value("envelope_id", "");
      if (std::find(acknowledgements.begin(), acknowledgements.end(), id) == acknowledgements.end()) outgoing.push_front(*it);
    }
  }
};

FakeSlack::FakeSlack(FakeSlackOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->options = options_;
  TestCertificate cert = make_test_certificate(options_.certificate_hosts);
  impl_->certificate_pem = cert.certificate_pem;
  ca_file_ = (folder_.path() / "slack-ca.pem").string();
  std::ofstream(ca_file_) << cert.certificate_pem;
  HttpServerOptions server_options;
  server_options.tls = TlsServerIdentity{cert.certificate_pem, cert.private_key_pem};
  impl_->server = std::make_unique<HttpServer>(impl_->io.get_executor(), std::move(server_options));
  Impl* impl = impl_.get();
  for (const char* verb : {"GET", "POST"}) {
    impl_->server->route(verb, "/api/:method", [impl](const HttpRequest& request) -> net::awaitable<HttpResponse> {
      co_return impl->answer(request, std::string(*request.param("method")));
    });
  }
  impl_->server->route("GET", "/files-pri/*", [impl](const HttpRequest& request) -> net::awaitable<HttpResponse> {
    std::lock_guard lock(impl->mutex);
    impl->downloads.push_back(recorded_of(request));
    auto it = impl->file_contents.find(request.path);
    if (it == impl->file_contents.end()) co_return HttpResponse::empty(404);
    co_return HttpResponse::text(200, it->second, "application/octet-stream");
  });
  impl_->server->websocket("/link", [impl](WebSocketConnection& ws) { return impl->serve_socket(ws); });
  if (auto started = impl_->server->start(); !started)
    throw std::runtime_error(fmt::format("fake Slack: {}", started.error().what()));
  impl_->thread = std::thread([impl] { impl->io.run(); });
}

FakeSlack::~FakeSlack() {
  impl_->server->stop_blocking(std::chrono::milliseconds::zero());
  impl_->io.stop();
  impl_->thread.join();
}

void FakeSlack::push_frame(std::string frame) {
  std::lock_guard lock(impl_->mutex);
  impl_->outgoing.push_back(std::move(frame));
}

std::string FakeSlack::push_message(std::string channel, std::string user, std::string text, json event) {
  event["type"] = "message";
  event["channel"] = std::move(channel);
  event["user"] = std::move(user);
  event["text"] = std::move(text);
  std::lock_guard lock(impl_->mutex);
  json envelope = impl_->envelope_of(std::move(event));
  impl_->outgoing.push_back(envelope.dump());
  return envelope["envelope_id"];
}

void FakeSlack::push_disconnect() { push_frame(R"({"type":"disconnect","reason":"refresh_requested"})"); }

std::vector<std::string> FakeSlack::acknowledgements() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->acknowledgements;
}

std::size_t FakeSlack::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

void FakeSlack::script(const std::string& method, FakeReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripted[method].push_back(std::move(reply));
}

void FakeSlack::put_file(std::string id, json file, std::string contents) {
  std::lock_guard lock(impl_->mutex);
  file["id"] = id;
  if (auto url = file.find("url_private"); url != file.end() && url->is_string()) {
    const std::string text = *url;
    const std::size_t host_end = text.find('/', text.find("//") + 2);
    impl_->file_contents[host_end == std::string::npos ? "/" : text.substr(host_end)] = std::move(contents);
  }
  impl_->files[std::move(id)] = std::move(file);
}

void FakeSlack::add_history(std::string channel, json message) {
  std::lock_guard lock(impl_->mutex);
  if (!message.contains("ts")) message["ts"] = impl_->new_ts();
  impl_->history[std::move(channel)].push_back(std::move(message));
}

std::uint16_t FakeSlack::port() const { return impl_->server->port(); }
std::string FakeSlack::api_base() const { return fmt::format("https://127.0.0.1:{}", port()); }

std::map<std::string, std::string> FakeSlack::environment() const {
  return {{"TAVRIN_SLACK_API_BASE_URL", api_base()}, {"TAVRIN_EXTRA_CA_FILE", ca_file_}};
}

std::vector<RecordedRequest> FakeSlack::requests(const std::string& method) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->requests.find(method);
  return it == impl_->requests.end() ? std::vector<RecordedRequest>{} : it->second;
}

std::vector<json> FakeSlack::posts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->posts;
}

std::vector<std::string> FakeSlack::post_timestamps() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->post_timestamps;
}

std::vector<RecordedRequest> FakeSlack::downloads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->downloads;
}

}  // namespace tavrin::test
