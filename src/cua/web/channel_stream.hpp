// The browser channel's wire on the desktop program's sockets: frames read and written on a loopback TCP
// stream, the challenge exchange, and the sealed reading and writing halves a connection splits into
// after it (the byte rules are the wire library's, core/wire/browser_frames). The hub accepts with the
// hub side; the local-driver client connects with the peer side.
//
//   TAVRIN_CO_ASSIGN_OR_RETURN(SealedChannel channel, co_await open_sealed_channel(socket, secret,
//                                                                                  ChannelSide::hub, 5s));
//   auto hello = co_await channel.reader.recv_sealed();   // the peer's first message
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/wire/browser_frames.hpp"

namespace tavrin::cua::web {

using ChannelSocket = boost::asio::ip::tcp::socket;
using wire::ChannelSide;
using wire::Challenge;

// The next frame's payload; none when the stream ended cleanly before a length. A stream that ends inside
// a length or a payload, or a length over `cap` ("frame of {} bytes exceeds the {} cap"), is an error.
[[nodiscard]] Task<Result<std::optional<std::string>>> read_frame(ChannelSocket& socket, std::size_t cap);
[[nodiscard]] Task<Status> write_frame(ChannelSocket& socket, std::string_view payload);

// The hub writes its challenge first and then reads the peer's; a peer reads first. Gives (hub, peer).
// "Missing IPC challenge" when the stream ends before one, "Invalid IPC challenge length", or the JSON
// or base64 decoder's message.
[[nodiscard]] Task<Result<std::pair<Challenge, Challenge>>> exchange_channel_challenges(ChannelSocket& socket,
                                                                                       ChannelSide side);

// The bytes `message.dump()` gives, with the plain strings (a file chunk's base64 text) copied as they
// stand rather than walked by the escaper; throws as dump does on text that is not UTF-8.
std::string compact_json_text(const nlohmann::ordered_json& message);
// The same appended to `out`.
void append_compact_json_text(const nlohmann::ordered_json& message, std::string& out);
// Whether the value can be written at all: every text and key in it must be UTF-8, else the serializer's
// error. A message is checked before it is queued, so that one that cannot be written fails its own
// request instead of the connection that would carry it.
[[nodiscard]] Status check_json_text(const nlohmann::ordered_json& message);
// The length of compact_json_text(message), without writing it; for a value check_json_text passed.
std::size_t compact_json_size(const nlohmann::ordered_json& message);

// A compact JSON object whose values, at any depth up to a few dozen, are all objects, arrays, plain texts
// (printable ASCII without escapes), whole numbers, booleans or nulls, read as the general parser reads
// it; none for any other text, which that parser then reads.
std::optional<nlohmann::ordered_json> read_plain_json(std::string_view text);

// The frames of one connection's reading side, read ahead into storage kept from frame to frame: a small
// frame comes in one read with its length, a large one in as few as the socket gives.
class FrameReader {
 public:
  // As read_frame; the payload is a view into this reader, good until the next call.
  [[nodiscard]] Task<Result<std::optional<std::string_view>>> next(ChannelSocket& socket, std::size_t cap);

 private:
  // Reads until `wanted` bytes are held; a clean end before the first byte is no error when `end_allowed`.
  [[nodiscard]] Task<Status> fill(ChannelSocket& socket, std::size_t wanted, bool end_allowed);

  std::string buffer_;     // read into up to its size; the bytes held are [start_, end_)
  std::size_t start_ = 0;  // the first byte not yet handed over
  std::size_t end_ = 0;
};

// A long plain text of a message being written: it belongs at `at` of the text around it.
struct SplicedText {
  std::size_t at = 0;
  std::string_view text;
};

// The writing half. One sender at a time: the owner holds a lock around send_sealed, so numbers leave in
// the order frames are written.
class SealedWriter {
 public:
  SealedWriter(std::shared_ptr<ChannelSocket> socket, wire::SealedHalf half)
      : socket_(std::move(socket)), half_(std::move(half)) {}
  // The value as compact JSON in one sealed frame.
  [[nodiscard]] Task<Status> send_sealed(const nlohmann::ordered_json& message);
  [[nodiscard]] Task<Status> send_text(std::string_view plaintext);
  // send_sealed for a thread that must not wait, from any thread while no other send runs: the frame sealed
  // and written as far as the socket's buffer takes it at once; whether all of it went. When not, the rest
  // goes with write_rest, on the socket's executor, before anything else is sent.
  [[nodiscard]] Result<bool> send_sealed_now(const nlohmann::ordered_json& message);
  [[nodiscard]] Task<Status> write_rest();
  const std::shared_ptr<ChannelSocket>& socket() const noexcept { return socket_; }

 private:
  [[nodiscard]] Status seal_message(const nlohmann::ordered_json& message);
  [[nodiscard]] Task<Status> write_sealed_frame();
  [[nodiscard]] Result<bool> write_now();

  std::shared_ptr<ChannelSocket> socket_;
  wire::SealedHalf half_;
  // Kept between messages so that their storage is reused: the message's text around its long strings,
  // where those go, the pieces sealed, and the whole frame.
  std::string text_;
  std::vector<SplicedText> spliced_;
  std::vector<ByteView> pieces_;
  std::string frame_;
  std::size_t sent_ = 0;  // of frame_, by write_now
};

// The reading half: the next message as a JSON value, none at the connection's clean end. `frame_cap`
// bounds the sealed frame; a peer not yet known (its hello) gets a smaller one than the wire's.
class SealedReader {
 public:
  SealedReader(std::shared_ptr<ChannelSocket> socket, wire::SealedHalf half)
      : socket_(std::move(socket)), half_(std::move(half)) {}
  [[nodiscard]] Task<Result<std::optional<nlohmann::ordered_json>>> recv_sealed(
      std::size_t frame_cap = wire::kSealedFrameCap);

 private:
  std::shared_ptr<ChannelSocket> socket_;
  wire::SealedHalf half_;
  FrameReader frames_;
  std::string plain_;  // the last frame's plaintext, its storage kept for the next
};

struct SealedChannel {
  SealedReader reader;
  SealedWriter writer;
};

// Derives the key from `secret`, runs the exchange within `handshake_limit` and splits the stream.
[[nodiscard]] Task<Result<SealedChannel>> open_sealed_channel(std::shared_ptr<ChannelSocket> socket,
                                                              std::string secret, ChannelSide side,
                                                              std::chrono::steady_clock::duration handshake_limit);

}  // namespace tavrin::cua::web
