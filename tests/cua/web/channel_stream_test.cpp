// The reading side of a sealed connection reads ahead into storage it keeps: frames that came in one write,
// a frame larger than one read, a length split across writes and the clean end must all come out as
// the writer sealed them, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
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

// Messages through a sealed writer and reader: long plain strings are sealed where they stand, between the
// pieces of the text around them, and must come out as the message was, whatever their place and length.
// With a small send buffer a large frame is only partly taken at once, and its rest waits for the reader.
Task<void> send_and_receive(const std::vector<nlohmann::ordered_json>* messages, std::vector<std::string>* received,
                            bool small_buffers) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto reading = std::make_shared<ChannelSocket>(executor);
  auto writing = std::make_shared<ChannelSocket>(executor);
  co_await writing->async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  co_await acceptor.async_accept(*reading, asio::use_awaitable);
  if (small_buffers) writing->set_option(asio::socket_base::send_buffer_size(32 * 1024));
  auto key = std::make_shared<const IpcKey>(*parse_ipc_key(kSecret));
  const Challenge hub{7};
  const Challenge own{8};
  auto writer = std::make_shared<SealedWriter>(writing, wire::SealedHalf(key, hub, own, wire::kHubDirection));
  SealedReader reader(reading, wire::SealedHalf(key, hub, own, wire::kHubDirection));
  spawn(executor, [](std::shared_ptr<SealedWriter> writer, const std::vector<nlohmann::ordered_json>* messages) -> Task<void> {
    for (const nlohmann::ordered_json& message : *messages) EXPECT_TRUE(co_await writer->send_sealed(message));
  }(writer, messages), "sealed writer");
  for (std::size_t i = 0; i < messages->size(); ++i) {
    auto message = co_await reader.recv_sealed();
    if (!message || !*message) co_return;
    received->push_back((*message)->dump());
  }
}

TEST(SealedWriter, LongStringsComeOutWhereTheyStood) {
  using json = nlohmann::ordered_json;
  const std::vector<json> messages = {
      {{"id", 1}, {"cmd", "file_chunk"}, {"seq", 0}, {"b64", std::string(300 * 1024, 'Q')}},
      {{"a", json::array({std::string(5000, 'x'), "short", std::string(4096, 'y')})},
       {"escaped", std::string(5000, '\n')},
       {"under", std::string(4095, 'z')},
       {"nested", {{"deeper", json::array({std::string(9001, 'w'), 5})}}}},
      {{"tail", std::string(4096, 'e')}},
      {{"small", "one"}},
  };
  for (const bool small_buffers : {false, true}) {
    std::vector<std::string> received;
    run_current_thread(send_and_receive(&messages, &received, small_buffers));
    ASSERT_EQ(received.size(), messages.size()) << small_buffers;
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(received[i], messages[i].dump()) << i << small_buffers;
  }
}

// Raw frames read by one FrameReader, the writer's bytes given in pieces of `piece` bytes.
struct FrameCase {
  const char* name;
  std::vector<std::string> payloads;
  std::size_t piece;
  std::size_t cap;
  bool cut_short;            // the stream ends inside the last frame
  std::vector<std::string> expected;
  std::string end;           // "clean", or the reader's error
};

Task<void> read_raw_frames(const FrameCase* c, Outcome* outcome) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ChannelSocket reading(executor);
  auto writing = std::make_shared<tcp::socket>(executor);
  co_await writing->async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  co_await acceptor.async_accept(reading, asio::use_awaitable);
  std::string bytes;
  for (const std::string& payload : c->payloads) {
    const wire::FrameHeader header = wire::frame_header(static_cast<std::uint32_t>(payload.size()));
    bytes.append(reinterpret_cast<const char*>(header.data()), header.size());
    bytes += payload;
  }
  if (c->cut_short) bytes.resize(bytes.size() - 1);
  // The writer runs beside the reader, one piece per write, so that reads end wherever the pieces do.
  spawn(executor, [](std::shared_ptr<tcp::socket> socket, std::string all, std::size_t piece) -> Task<void> {
    for (std::size_t at = 0; at < all.size(); at += piece) {
      auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(all.data() + at, std::min(piece, all.size() - at)),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    socket->shutdown(tcp::socket::shutdown_send);
  }(writing, std::move(bytes), c->piece), "frame writer");
  FrameReader reader;
  while (true) {
    auto frame = co_await reader.next(reading, c->cap);
    if (!frame) {
      outcome->end = frame.error().message();
      break;
    }
    if (!*frame) {
      outcome->end = "clean";
      break;
    }
    outcome->messages.emplace_back(**frame);
  }
  boost::system::error_code ignored;
  writing->close(ignored);
}

TEST(FrameReader, GrowsWithTheBytesAndHoldsItsCap) {
  const std::string large(3 * 1024 * 1024 + 5, 'L');  // past the storage the reader keeps between frames
  const std::string at_cap(1000, 'c');
  const FrameCase cases[] = {
      {"large frames between small ones", {"a", large, "", "b", large}, 256 * 1024, wire::kSealedFrameCap, false,
       {"a", large, "", "b", large}, "clean"},
      {"every byte its own read", {"hello", "", "world!"}, 1, 64, false, {"hello", "", "world!"}, "clean"},
      {"a frame at the cap", {at_cap}, 7, 1000, false, {at_cap}, "clean"},
      {"a frame over the cap", {"ok", at_cap + "x"}, 4096, 1000, false, {"ok"},
       "frame of 1001 bytes exceeds the 1000 cap"},
      {"a stream ending inside a frame", {"ok", "cut"}, 3, 64, true, {"ok"}, "End of file"},
  };
  for (const FrameCase& c : cases) {
    Outcome outcome;
    run_current_thread(read_raw_frames(&c, &outcome));
    EXPECT_EQ(outcome.end, c.end) << c.name;
    EXPECT_EQ(outcome.messages, c.expected) << c.name;
  }
}

// Plain objects are read as the general parser reads them, member types included at every depth; anything
// the fast reading does not cover is left to that parser.
TEST(ReadPlainJson, ReadsWhatTheGeneralParserReadsOrLeavesItToIt) {
  const std::vector<std::string> read_alike = {
      "{}",
      R"({"id":7,"ok":true,"value":"http://fixture.test/?a=1,b={2}"})",
      R"({"id":0,"ok":false,"value":null,"error":"no such tab: 3"})",
      R"({"n":-0,"m":-42,"big":999999999999999999,"":""})",
      R"({"event":"hello","browser":"chrome","version":"test-1"})",
      R"({"id":3,"ttl_ms":5000,"cmd":"call","name":"f","args":["a]b",[],{},[1,[true,null]],{"k":{"j":-2}}]})",
      R"({"a":{"x":1},"b":{"x":2}})",  // one key in two objects
  };
  for (const std::string& text : read_alike) {
    const std::optional<nlohmann::ordered_json> plain = read_plain_json(text);
    ASSERT_TRUE(plain) << text;
    const auto parsed = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(plain->dump(), parsed.dump()) << text;
    const auto leaves = plain->flatten();
    const auto parsed_leaves = parsed.flatten();
    for (const auto& [pointer, value] : parsed_leaves.items()) {
      EXPECT_EQ(leaves.at(pointer).type(), value.type()) << text << " " << pointer;
    }
  }
  const std::string too_deep = "{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}";
  const std::vector<std::string> left_to_the_parser = {
      R"({ "id":1})",                       // a space
      R"({"id":1,"value":"a\"b"})",         // an escape
      R"({"args":["a\\b"]})",             // an escape, nested
      "{\"value\":\"caf\xC3\xA9\"}",        // past ASCII
      R"({"id":1.5})",                      // a fraction
      R"({"args":[1e3]})",                  // an exponent, nested
      R"({"id":01})",                       // a leading zero
      R"({"id":9999999999999999999})",      // past 18 digits
      R"({"id":1,"id":2})",                 // a repeated key
      R"({"v":{"k":1,"k":2}})",             // a repeated key, nested
      R"({"id":1,})",                       // a trailing comma
      R"({"args":[1,]})",                   // a trailing comma, nested
      R"({"args":[1})",                     // a wrong closer
      R"({"args":[1])",                     // cut short, nested
      R"({"id":1}})",                       // something after the object
      R"({"id":tru})",                      // not a word
      R"({"id")",                           // cut short
      R"({"id":"open})",                    // an open string
      R"(["id",1])",                        // not an object
      too_deep,
  };
  for (const std::string& text : left_to_the_parser) EXPECT_FALSE(read_plain_json(text)) << text;
}

}  // namespace
}  // namespace tavrin::cua::web
