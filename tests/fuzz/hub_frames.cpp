// The browser hub's reading of a peer it does not know yet, on a real loopback connection: the peer's
// challenge frame and then its hello, through the hub's own frame reader with the hello's small cap. An
// even first byte sends the rest as it stands (lengths, truncations, oversized announcements); an odd one
// sends a valid challenge and then the rest sealed under the connection's key, so the fuzzer reaches the
// hello's JSON behind the cipher. No payload handed over is longer than its cap, a frame that cannot be
// read says why, and a sealed hello the peer did not seal never opens.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/wire/sealed_envelope.hpp"
#include "cua/web/channel_stream.hpp"
#include "cua/web/hub.hpp"
#include "cua/web/messages.hpp"
#include "fuzz/fuzz_target.hpp"

namespace asio = boost::asio;
namespace hub_web = tavrin::cua::web;
namespace hub_wire = tavrin::wire;
using asio::ip::tcp;

namespace {

std::shared_ptr<const tavrin::IpcKey> fixed_hub_key() {
  static const auto key = [] {
    auto parsed = tavrin::parse_ipc_key(std::string(64, 'c'));
    FUZZ_CHECK(parsed.has_value());
    return std::make_shared<const tavrin::IpcKey>(std::move(*parsed));
  }();
  return key;
}

constexpr hub_wire::Challenge kHub = [] {
  hub_wire::Challenge c{};
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i);
  return c;
}();
constexpr hub_wire::Challenge kPeer = [] {
  hub_wire::Challenge c{};
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(0xA0 + i);
  return c;
}();

std::string framed(std::string_view payload) {
  const hub_wire::FrameHeader header = hub_wire::frame_header(static_cast<std::uint32_t>(payload.size()));
  std::string out(reinterpret_cast<const char*>(header.data()), header.size());
  out += payload;
  return out;
}

tavrin::Task<void> send_and_close(tcp::socket& peer, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(peer, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  boost::system::error_code ignored;
  peer.shutdown(tcp::socket::shutdown_send, ignored);
  (void)ec;  // the hub may have closed first, as it does on an oversized length
}

tavrin::Task<void> read_as_hub(std::shared_ptr<hub_web::ChannelSocket> hub_side, bool sealed_hello) {
  auto challenge = co_await hub_web::read_frame(*hub_side, hub_wire::kChallengeFrameCap);
  if (!challenge) {
    FUZZ_CHECK(!challenge.error().what().empty());
    co_return;
  }
  if (!*challenge) co_return;
  FUZZ_CHECK((*challenge)->size() <= hub_wire::kChallengeFrameCap);
  const auto peer = hub_wire::parse_challenge_frame(**challenge);
  if (!peer) FUZZ_CHECK(!hub_wire::challenge_error_text(peer.error()).what().empty());

  hub_web::SealedReader reader(hub_side, hub_wire::SealedHalf(fixed_hub_key(), kHub, kPeer, hub_wire::kPeerDirection));
  auto hello = co_await reader.recv_sealed(hub_web::kHelloFrameCap);
  if (!hello) {
    FUZZ_CHECK(!hello.error().what().empty());
    co_return;
  }
  // Raw bytes cannot forge a frame of the connection's key.
  FUZZ_CHECK(sealed_hello || !*hello);
  if (!*hello) co_return;
  if (auto frame = hub_web::read_hello_frame(**hello)) (void)hub_web::classify_peer(*frame);
}

// The hub closes a connection it gave up on, so a peer still writing is never left waiting.
tavrin::Task<void> read_then_close(std::shared_ptr<hub_web::ChannelSocket> hub_side, bool sealed_hello) {
  co_await read_as_hub(hub_side, sealed_hello);
  boost::system::error_code ignored;
  hub_side->close(ignored);
}

}  // namespace

TAVRIN_FUZZ_TARGET(hub_frames) {
  if (size == 0) return 0;
  const bool sealed_hello = data[0] % 2 == 1;
  const std::string_view rest = tavrin::fuzz::as_text(data + 1, size - 1);
  std::string bytes;
  if (sealed_hello) {
    hub_wire::SealedHalf writer(fixed_hub_key(), kHub, kPeer, hub_wire::kPeerDirection);
    auto sealed = writer.seal(rest);
    FUZZ_CHECK(sealed.has_value());
    bytes = framed(hub_wire::challenge_frame_payload(kPeer)) + framed(*sealed);
  } else {
    bytes = std::string(rest);
  }

  tavrin::run_current_thread([&]() -> tavrin::Task<void> {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket peer(executor);
    auto hub_side = std::make_shared<hub_web::ChannelSocket>(executor);
    auto [connected] = co_await peer.async_connect(acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
    FUZZ_CHECK(!connected);
    auto [accepted] = co_await acceptor.async_accept(*hub_side, asio::as_tuple(asio::use_awaitable));
    FUZZ_CHECK(!accepted);
    co_await (send_and_close(peer, std::move(bytes)) && read_then_close(hub_side, sealed_hello));
  }());
  return 0;
}
