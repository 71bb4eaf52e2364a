// The reading side of a sealed connection reads ahead into storage it keeps: frames that came in one write,
// a frame larger than one read, a length split across writes and the clean end must all come out as
// the writer sealed them, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/wire/sealed_envelope.hpp"
#include "cua/web/channel_stream.hpp"

namespace tavrin::cua::web {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kSecret = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

struct Outcome {
  std::vector<std::string> messages;
  std::string end;  // "clean", or the error the reader gave
};

Task<void> read_what_was_written(const std::vector<std::string>* texts, Outcome* outcome) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto hub_side = std::make_shared<ChannelSocket>(executor);
  tcp::socket peer(executor);
  co_await peer.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  co_await acceptor.async_accept(*hub_side, asio::use_awaitable);

  auto key = std::make_shared<const IpcKey>(*parse_ipc_key(kSecret));
  const Challenge hub{1};
  const Challenge own{2};
  wire::SealedHalf writer(key, hub, own, wire::kPeerDirection);
  std::string bytes;
  std::string frame;
  for (const std::string& text : *texts) {
    EXPECT_TRUE(writer.seal_frame(text, frame));
    bytes += frame;
  }
  // Everything but the last frame's length tail goes in one write; the rest once two messages were read.
  const std::size_t split = bytes.size() - frame.size() + 2;
  SealedReader reader(hub_side, wire::SealedHalf(key, hub, own, wire::kPeerDirection));
  co_await asio::async_write(peer, asio::buffer(bytes.data(), split), asio::use_awaitable);
  for (std::size_t i = 0; i < texts->size(); ++i) {
    if (i + 1 == texts->size()) {
      co_await asio::async_write(peer, asio::buffer(bytes.data() + split, bytes.size() - split), asio::use_awaitable);
      peer.shutdown(tcp::socket::shutdown_send);
    }
    auto message = co_await reader.recv_sealed();
    if (!message || !*message) {
      outcome->end = message ? "ended early" : message.error().message();
      co_return;
    }
    outcome->messages.push_back((*message)->dump());
  }
  auto end = co_await reader.recv_sealed();
  outcome->end = !end ? end.error().message() : *end ? "another message" : "clean";
}

TEST(SealedReader, FramesReadAheadComeOutWholeAndInOrder) {
  const std::vector<std::string> texts = {
      R"({"n":1})",
      R"({"n":2,"big":")" + std::string(200 * 1024, 'x') + "\"}",  // more than one read's room
      R"({"n":3})",
      R"({"n":4,"tail":")" + std::string(70 * 1024, 'y') + "\"}",
  };
  Outcome outcome;
  run_current_thread(read_what_was_written(&texts, &outcome));
  EXPECT_EQ(outcome.end, "clean");
  ASSERT_EQ(outcome.messages.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(outcome.messages[i], texts[i]) << i;
}

}  // namespace
}  // namespace tavrin::cua::web
