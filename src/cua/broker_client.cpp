#include "cua/broker_client.hpp"

#include <csignal>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "cua/broker.hpp"
#include "cua/broker_request.hpp"
#include "platform/process_query.hpp"

namespace tavrin::cua {

namespace {
namespace broker_client_impl {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using Answer = Result<json>;

// A process of another account cannot be the broker of this one, and one that has exited still answers the
// signal check until its parent collects it: neither counts as running.
bool process_alive(std::uint32_t pid) {
  if (pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  Result<std::optional<platform::ProcessSnapshot>> snapshot = platform::query_process(static_cast<pid_t>(pid));
  // Without a readable status the signal check is all there is to go on.
  if (!snapshot) return true;
  return snapshot->has_value() && !(*snapshot)->exited;
}

template <class T>
Result<T> unsigned_member(const json& object, const char* name, std::uint64_t max) {
  auto it = object.find(name);
  if (it == object.end()) return fail(std::string("missing field `") + name + "`");
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) {
    return fail(std::string("invalid value for `") + name + "`");
  }
  return static_cast<T>(it->get<std::uint64_t>());
}

Result<BrokerConfig> parse_config(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error().what());
  if (!parsed->is_object()) {
    return fail("invalid type: " + std::string(parsed->type_name()) + ", expected struct BrokerConfig");
  }
  BrokerConfig config;
  auto version = unsigned_member<std::uint32_t>(*parsed, "version", UINT32_MAX);
  if (!version) return fail(version.error());
  auto port = unsigned_member<std::uint16_t>(*parsed, "port", UINT16_MAX);
  if (!port) return fail(port.error());
  auto token = parsed->find("token");
  if (token == parsed->end()) return fail(std::string("missing field `token`"));
  if (!token->is_string()) return fail(std::string("invalid value for `token`"));
  auto pid = unsigned_member<std::uint32_t>(*parsed, "pid", UINT32_MAX);
  if (!pid) return fail(pid.error());
  return BrokerConfig{*version, *port, token->get<std::string>(), *pid};
}

// Failures come back as results: the timed wait around these only sees what they return.
Task<Result<tcp::socket>> connect_loopback(std::uint16_t port) {
  tcp::socket socket(co_await net::this_coro::executor);
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  co_await socket.async_connect(endpoint, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  co_return std::move(socket);
}

Task<Result<std::string>> read_answer_line(tcp::socket& socket) {
  std::string line;
  auto buffer = net::dynamic_buffer(line);
  boost::system::error_code ec;
  co_await net::async_read_until(socket, buffer, '\n', net::redirect_error(net::use_awaitable, ec));
  if (ec && ec != net::error::eof) co_return fail(ec.message());
  // The read may have taken bytes past the line feed; the answer is the first line alone.
  if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end + 1);
  co_return line;
}

Answer decide(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail("invalid broker response: " + parsed.error().what());
  if (!parsed->is_object()) return fail(std::string("invalid broker response: expected an object"));
  auto error = parsed->find("error");
  if (error != parsed->end() && !error->is_null()) {
    if (!error->is_string()) return fail(std::string("invalid broker response: `error` is not a string"));
    return fail(error->get<std::string>());
  }
  auto result = parsed->find("result");
  if (result != parsed->end() && !result->is_null()) return *result;
  return fail(std::string("Computer Use broker returned an empty response"));
}

}  // namespace broker_client_impl
}  // namespace

Result<BrokerConfig> load_broker_config_at(const std::filesystem::path& path) {
  auto text = read_state_file(path, 1 << 20);
  if (!text) return fail("Computer Use broker is not running: " + text.error().what());
  auto config = broker_client_impl::parse_config(*text);
  if (!config) return fail("invalid broker config: " + config.error().what());
  if (config->pid == 0) return fail(std::string("invalid Computer Use broker process"));
  if (!broker_client_impl::process_alive(config->pid)) {
    return fail(std::string("Computer Use broker is not running"));
  }
  return config;
}

Result<BrokerConfig> load_broker_config() {
  auto path = broker_config_path();
  if (!path) return fail(std::string("Tavrin home is unavailable"));
  return load_broker_config_at(*path);
}

Task<Result<nlohmann::json>> broker_call_with(BrokerConfig config, std::string session_id, std::string tool_name,
                                              nlohmann::json arguments, BrokerCallTimings timings) {
  using namespace broker_client_impl;
  if (config.version != kBrokerProtocolVersion) {
    co_return fail(std::string("Computer Use broker protocol is incompatible; restart Tavrin"));
  }
  std::optional<tcp::socket> socket;
  {
    auto connecting = with_timeout(connect_loopback(config.port), timings.connect);
    auto connected = co_await std::move(connecting);
    if (!connected) {
      if (connected.error().code() == "timeout") {
        co_return fail(std::string("Computer Use broker connection timed out"));
      }
      co_return fail("Computer Use broker is unavailable: " + connected.error().what());
    }
    socket.emplace(std::move(*connected));
  }

  const std::string line =
      serialize_broker_request(BrokerRequest{config.token, std::move(session_id), std::move(tool_name),
                                             std::move(arguments)}) +
      "\n";
  boost::system::error_code write_error;
  co_await net::async_write(*socket, net::buffer(line), net::redirect_error(net::use_awaitable, write_error));
  if (write_error) co_return fail("send Computer Use request: " + write_error.message());

  std::string answer;
  {
    auto reading = with_timeout(read_answer_line(*socket), timings.answer);
    auto read = co_await std::move(reading);
    if (!read) {
      if (read.error().code() == "timeout") co_return fail(std::string("Computer Use broker request timed out"));
      co_return fail("read Computer Use response: " + read.error().what());
    }
    answer = std::move(*read);
  }
  boost::system::error_code ignored;
  socket->close(ignored);
  // Overlong forms and surrogates count as malformed too: a line that is not well-formed UTF-8 is a
  // failed read, not an answer.
  if (!is_valid_utf8(answer)) co_return fail(std::string("read Computer Use response: stream did not contain valid UTF-8"));
  co_return decide(answer);
}

std::string serialize_broker_request(const BrokerRequest& request) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["token"] = request.token;
  line["session_id"] = request.session_id;
  line["tool_name"] = request.tool_name;
  line["arguments"] = to_ordered_json(request.arguments);
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Task<Result<nlohmann::json>> broker_call(std::string session_id, std::string tool_name, nlohmann::json arguments) {
  auto config = load_broker_config();
  if (!config) co_return fail(std::move(config).error());
  auto calling = broker_call_with(std::move(*config), std::move(session_id), std::move(tool_name), std::move(arguments));
  co_return co_await std::move(calling);
}

}  // namespace tavrin::cua
