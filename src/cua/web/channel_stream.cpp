#include "cua/web/channel_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/wire/sealed_envelope.hpp"

namespace tavrin::cua::web {

namespace asio = boost::asio;

namespace {

Error socket_error(const boost::system::error_code& ec) { return Error(ec.message()); }

// Printable ASCII but the quote and the backslash: written as it stands.
constexpr std::array<bool, 256> kPlainChars = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// Eight bytes at a time, as a chunk's text is hundreds of kilobytes: the usual tests for a zero byte and for
// a byte under a bound, on the word and on the word turned against the quote, the backslash and DEL.
#if defined(__x86_64__)
// Thirty-two bytes at a time where the processor has AVX2: as signed bytes, everything under a space
// includes every byte from 0x80 up. Gives whether the bytes of the whole 32-byte blocks are plain, and
// how many it looked at.
__attribute__((target("avx2"))) bool plain_blocks_avx2(std::string_view text, std::size_t& looked) {
  const __m256i space = _mm256_set1_epi8(0x20);
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i del = _mm256_set1_epi8(0x7F);
  __m256i found = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= text.size(); i += 32) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i));
    found = _mm256_or_si256(found, _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi8(space, c), _mm256_cmpeq_epi8(c, quote)),
                                                   _mm256_or_si256(_mm256_cmpeq_epi8(c, backslash), _mm256_cmpeq_epi8(c, del))));
  }
  looked = i;
  return _mm256_testz_si256(found, found) != 0;
}
#endif

bool plain_text(std::string_view text) {
#if defined(__x86_64__)
  if (text.size() >= 64 && __builtin_cpu_supports("avx2")) {
    std::size_t looked = 0;
    if (!plain_blocks_avx2(text, looked)) return false;
    text.remove_prefix(looked);
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t w) { return (w - kOnes) & ~w; };
  std::uint64_t found = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, text.data() + i, 8);
    found |= (w | ((w - kOnes * 0x20) & ~w) | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) |
              has_zero(w ^ (kOnes * 0x7F))) &
             kHighs;
  }
  bool plain = found == 0;
  for (; i < text.size(); ++i) plain &= kPlainChars[static_cast<unsigned char>(text[i])];
  return plain;
}

// A plain text this long is sealed where it stands, between the pieces of the text around it.
constexpr std::size_t kSplicedText = 4096;

void write_string(const std::string& text, std::string& out, std::vector<SplicedText>* spliced) {
  if (!plain_text(text)) {
    out += nlohmann::ordered_json(text).dump();
    return;
  }
  out += '"';
  if (spliced && text.size() >= kSplicedText) {
    spliced->push_back(SplicedText{out.size(), text});
  } else {
    out += text;
  }
  out += '"';
}

void write_compact(const nlohmann::ordered_json& value, std::string& out, std::vector<SplicedText>* spliced) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      write_string(key, out, nullptr);
      out += ':';
      write_compact(member, out, spliced);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const nlohmann::ordered_json& item : value) {
      if (!first) out += ',';
      first = false;
      write_compact(item, out, spliced);
    }
    out += ']';
  } else if (value.is_string()) {
    write_string(value.get_ref<const std::string&>(), out, spliced);
  } else {
    out += value.dump();
  }
}

}  // namespace

std::string compact_json_text(const nlohmann::ordered_json& message) {
  std::string out;
  write_compact(message, out, nullptr);
  return out;
}

void append_compact_json_text(const nlohmann::ordered_json& message, std::string& out) {
  write_compact(message, out, nullptr);
}

namespace {

// A text the escaper takes: plain ASCII at once, anything else as the serializer itself judges it.
Status check_text(const std::string& text) {
  if (plain_text(text)) return {};
  try {
    (void)nlohmann::ordered_json(text).dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    return fail(e.what());
  }
  return {};
}

}  // namespace

Status check_json_text(const nlohmann::ordered_json& message) {
  if (message.is_string()) return check_text(message.get_ref<const std::string&>());
  if (message.is_object()) {
    for (const auto& [key, member] : message.items()) {
      TAVRIN_RETURN_IF_ERROR(check_text(key));
      TAVRIN_RETURN_IF_ERROR(check_json_text(member));
    }
  } else if (message.is_array()) {
    for (const nlohmann::ordered_json& item : message) TAVRIN_RETURN_IF_ERROR(check_json_text(item));
  }
  return {};
}

std::size_t compact_json_size(const nlohmann::ordered_json& message) {
  auto text_size = [](const std::string& text) {
    return plain_text(text) ? text.size() + 2 : nlohmann::ordered_json(text).dump().size();
  };
  if (message.is_string()) return text_size(message.get_ref<const std::string&>());
  if (message.is_object() || message.is_array()) {
    std::size_t size = 2 + (message.empty() ? 0 : message.size() - 1);  // brackets and commas
    if (message.is_object()) {
      for (const auto& [key, member] : message.items()) size += text_size(key) + 1 + compact_json_size(member);
    } else {
      for (const nlohmann::ordered_json& item : message) size += compact_json_size(item);
    }
    return size;
  }
  return message.dump().size();
}

namespace {

// Storage past this is given back once its frame is done: one large upload must not pin its buffers.
constexpr std::size_t kKeptCapacity = 1024 * 1024;
constexpr std::size_t kReadStep = 64 * 1024;

void release_if_large(std::string& buffer) {
  if (buffer.capacity() > kKeptCapacity) std::string().swap(buffer);
}

}  // namespace

Task<Result<std::optional<std::string>>> read_frame(ChannelSocket& socket, std::size_t cap) {
  wire::FrameHeader header{};
  std::size_t got = 0;
  while (got < header.size()) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(header.data() + got, header.size() - got),
                                                   asio::as_tuple(asio::use_awaitable));
    got += n;
    if (ec == asio::error::eof && got == 0) co_return std::optional<std::string>{};
    if (ec) co_return fail(socket_error(ec));
  }
  const std::uint32_t length = wire::frame_length(header);
  TAVRIN_CO_RETURN_IF_ERROR(wire::check_frame_length(length, cap));
  // The buffer grows with the bytes that came, never to the announced length ahead of them: a peer that
  // announces the cap and sends nothing costs one step, not the cap.
  constexpr std::size_t kStep = 64 * 1024;
  std::string payload;
  while (payload.size() < length) {
    const std::size_t filled = payload.size();
    payload.resize(filled + std::min<std::size_t>(kStep, length - filled));
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(payload.data() + filled, payload.size() - filled),
                                                   asio::as_tuple(asio::use_awaitable));
    payload.resize(filled + n);
    if (ec) co_return fail(socket_error(ec));
  }
  co_return std::optional<std::string>(std::move(payload));
}

Task<Result<std::optional<std::string_view>>> FrameReader::next(ChannelSocket& socket, std::size_t cap) {
  // What the last call handed over goes; bytes read past it move to the front.
  if (start_ > 0) {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.begin() + static_cast<std::ptrdiff_t>(end_),
              buffer_.begin());
    end_ -= start_;
    start_ = 0;
  }
  if (buffer_.size() > kKeptCapacity && end_ <= kReadStep) {
    std::string kept(buffer_.data(), end_);
    buffer_.swap(kept);
  }
  TAVRIN_CO_RETURN_IF_ERROR(co_await fill(socket, sizeof(wire::FrameHeader), true));
  if (end_ == 0) co_return std::optional<std::string_view>{};
  wire::FrameHeader header{};
  std::copy_n(buffer_.begin(), header.size(), header.begin());
  const std::uint32_t length = wire::frame_length(header);
  TAVRIN_CO_RETURN_IF_ERROR(wire::check_frame_length(length, cap));
  const std::size_t end = header.size() + length;
  TAVRIN_CO_RETURN_IF_ERROR(co_await fill(socket, end, false));
  start_ = end;
  co_return std::optional<std::string_view>(std::string_view(buffer_).substr(header.size(), length));
}

Task<Status> FrameReader::fill(ChannelSocket& socket, std::size_t wanted, bool end_allowed) {
  // Each read offers one step of room past the bytes held: the buffer grows with the bytes that came,
  // never to an announced length ahead of them, and a small frame comes with its length in one read.
  while (end_ < wanted) {
    if (buffer_.size() < end_ + kReadStep) buffer_.resize(end_ + kReadStep);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                                   asio::as_tuple(asio::use_awaitable));
    end_ += n;
    if (ec == asio::error::eof && end_ == 0 && end_allowed) co_return Status{};
    if (ec) co_return fail(socket_error(ec));
  }
  co_return Status{};
}

Task<Status> write_frame(ChannelSocket& socket, std::string_view payload) {
  const wire::FrameHeader header = wire::frame_header(static_cast<std::uint32_t>(payload.size()));
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(payload.data(), payload.size())};
  auto [ec, n] = co_await asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(socket_error(ec));
  co_return Status{};
}

namespace {

Task<Result<Challenge>> read_challenge(ChannelSocket& socket) {
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<std::string> payload, co_await read_frame(socket, wire::kChallengeFrameCap));
  if (!payload) co_return fail("Missing IPC challenge");
  auto challenge = wire::parse_challenge_frame(*payload);
  if (!challenge) co_return fail(wire::challenge_error_text(challenge.error()));
  co_return *challenge;
}

}  // namespace

Task<Result<std::pair<Challenge, Challenge>>> exchange_channel_challenges(ChannelSocket& socket, ChannelSide side) {
  TAVRIN_CO_ASSIGN_OR_RETURN(const Challenge own, wire::random_challenge());
  if (side == ChannelSide::hub) {
    TAVRIN_CO_RETURN_IF_ERROR(co_await write_frame(socket, wire::challenge_frame_payload(own)));
    TAVRIN_CO_ASSIGN_OR_RETURN(const Challenge peer, co_await read_challenge(socket));
    co_return std::pair{own, peer};
  }
  TAVRIN_CO_ASSIGN_OR_RETURN(const Challenge hub, co_await read_challenge(socket));
  TAVRIN_CO_RETURN_IF_ERROR(co_await write_frame(socket, wire::challenge_frame_payload(own)));
  co_return std::pair{hub, own};
}

Status SealedWriter::seal_message(const nlohmann::ordered_json& message) {
  text_.clear();
  spliced_.clear();
  try {
    write_compact(message, text_, &spliced_);
  } catch (const nlohmann::ordered_json::exception& e) {
    return fail(e.what());
  }
  // The text around the long strings, and the strings themselves, sealed as one message in their order.
  pieces_.clear();
  std::size_t from = 0;
  for (const SplicedText& spliced : spliced_) {
    pieces_.push_back(byte_view(std::string_view(text_).substr(from, spliced.at - from)));
    pieces_.push_back(byte_view(spliced.text));
    from = spliced.at;
  }
  pieces_.push_back(byte_view(std::string_view(text_).substr(from)));
  Status sealed = half_.seal_frame(pieces_, frame_);
  release_if_large(text_);
  return sealed;
}

Task<Status> SealedWriter::send_sealed(const nlohmann::ordered_json& message) {
  // Sealed before the first suspension: the message's strings are read while the caller still holds it.
  TAVRIN_CO_RETURN_IF_ERROR(seal_message(message));
  co_return co_await write_sealed_frame();
}

Result<bool> SealedWriter::send_sealed_now(const nlohmann::ordered_json& message) {
  TAVRIN_RETURN_IF_ERROR(seal_message(message));
  return write_now();
}

Task<Status> SealedWriter::send_text(std::string_view plaintext) {
  TAVRIN_CO_RETURN_IF_ERROR(half_.seal_frame(plaintext, frame_));
  co_return co_await write_sealed_frame();
}

Result<bool> SealedWriter::write_now() {
  // The length and the payload leave in one write. What the socket's buffer takes at once is written here
  // without waiting: an asynchronous write's completion would be one more handler, often on another
  // thread woken for it.
  sent_ = 0;
  while (true) {
    const ssize_t put = ::send(socket_->native_handle(), frame_.data(), frame_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put >= 0) {
      sent_ = static_cast<std::size_t>(put);
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    const int failed = errno;
    release_if_large(frame_);
    return fail(socket_error(boost::system::error_code(failed, boost::system::system_category())));
  }
  if (sent_ < frame_.size()) return false;
  release_if_large(frame_);
  return true;
}

Task<Status> SealedWriter::write_rest() {
  auto [ec, n] = co_await asio::async_write(*socket_, asio::buffer(frame_.data() + sent_, frame_.size() - sent_),
                                            asio::as_tuple(asio::use_awaitable));
  release_if_large(frame_);
  if (ec) co_return fail(socket_error(ec));
  co_return Status{};
}

Task<Status> SealedWriter::write_sealed_frame() {
  // Only a rest that did not fit waits for the socket.
  TAVRIN_CO_ASSIGN_OR_RETURN(const bool whole, write_now());
  if (whole) co_return Status{};
  co_return co_await write_rest();
}

namespace {

// A whole number of at most 18 digits, as the general parser reads it: unsigned when not negative.
std::optional<nlohmann::ordered_json> plain_integer(std::string_view digits) {
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (negative) return nlohmann::ordered_json(-static_cast<std::int64_t>(value));
  return nlohmann::ordered_json(value);
}

}  // namespace

namespace {

// Containers nested deeper than this are left to the general parser, which has its own limit.
constexpr int kPlainDepth = 32;

// A recursive reader of the compact values read_plain_json takes: every step either reads what the general
// parser would build, or gives up.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : text_(text) {}

  std::optional<nlohmann::ordered_json> document() {
    if (text_.empty() || text_.front() != '{') return std::nullopt;
    nlohmann::ordered_json out;
    if (!value(out, 0) || at_ != text_.size()) return std::nullopt;
    return out;
  }

 private:
  bool at(char c) const { return at_ < text_.size() && text_[at_] == c; }

  // The text between `at_`'s quote and the next one, when it is plain; `at_` moves past the closing quote.
  bool plain_string(std::string_view& out) {
    if (!at('"')) return false;
    const std::size_t close = text_.find('"', at_ + 1);
    if (close == std::string_view::npos) return false;
    out = text_.substr(at_ + 1, close - at_ - 1);
    if (!plain_text(out)) return false;
    at_ = close + 1;
    return true;
  }

  bool value(nlohmann::ordered_json& out, int depth) {
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') {
      std::string_view string;
      if (!plain_string(string)) return false;
      out = std::string(string);
      return true;
    }
    if (c == '{' || c == '[') return container(out, c == '{', depth);
    std::size_t end = at_;
    while (end < text_.size() && text_[end] != ',' && text_[end] != ']' && text_[end] != '}') ++end;
    const std::string_view word = text_.substr(at_, end - at_);
    if (word == "true") {
      out = true;
    } else if (word == "false") {
      out = false;
    } else if (word == "null") {
      out = nullptr;
    } else if (auto number = plain_integer(word)) {
      out = std::move(*number);
    } else {
      return false;
    }
    at_ = end;
    return true;
  }

  bool container(nlohmann::ordered_json& out, bool object, int depth) {
    if (depth >= kPlainDepth) return false;
    const char close = object ? '}' : ']';
    out = object ? nlohmann::ordered_json::object() : nlohmann::ordered_json::array();
    ++at_;
    if (at(close)) {
      ++at_;
      return true;
    }
    while (true) {
      if (object) {
        std::string_view key;
        if (!plain_string(key) || !at(':')) return false;
        ++at_;
        // The general parser keeps the last of two equal keys where the first stood: left to it.
        if (out.contains(key)) return false;
        nlohmann::ordered_json member;
        if (!value(member, depth + 1)) return false;
        out.emplace(std::string(key), std::move(member));
      } else {
        out.push_back(nullptr);
        if (!value(out.back(), depth + 1)) return false;
      }
      if (at(close)) {
        ++at_;
        return true;
      }
      if (!at(',')) return false;
      ++at_;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<nlohmann::ordered_json> read_plain_json(std::string_view text) { return PlainReader(text).document(); }

Task<Result<std::optional<nlohmann::ordered_json>>> SealedReader::recv_sealed(std::size_t frame_cap) {
  TAVRIN_CO_ASSIGN_OR_RETURN(std::optional<std::string_view> payload, co_await frames_.next(*socket_, frame_cap));
  if (!payload) co_return std::optional<nlohmann::ordered_json>{};
  TAVRIN_CO_RETURN_IF_ERROR(half_.open_into(*payload, plain_));
  // A browser's reply or event, and a driver's command, is mostly plain members, read without the general parser.
  if (std::optional<nlohmann::ordered_json> flat = read_plain_json(plain_)) {
    release_if_large(plain_);
    co_return flat;
  }
  // Through the nesting-capped reader: a frame's value is later copied and written out, which recurses per level.
  auto value = parse_ordered_json(plain_);
  release_if_large(plain_);
  if (!value) co_return fail(value.error());
  co_return std::optional<nlohmann::ordered_json>(std::move(*value));
}

Task<Result<SealedChannel>> open_sealed_channel(std::shared_ptr<ChannelSocket> socket, std::string secret,
                                                ChannelSide side, std::chrono::steady_clock::duration handshake_limit) {
  TAVRIN_CO_ASSIGN_OR_RETURN(IpcKey parsed, parse_ipc_key(secret));
  auto key = std::make_shared<const IpcKey>(std::move(parsed));
  auto exchanged = co_await with_timeout(exchange_channel_challenges(*socket, side), handshake_limit);
  if (!exchanged) {
    // A handshake left half done must not linger on the socket.
    boost::system::error_code ignored;
    socket->close(ignored);
    co_return fail(exchanged.error());
  }
  const auto [hub, peer] = *exchanged;
  co_return SealedChannel{
      SealedReader(socket, wire::SealedHalf(key, hub, peer, wire::reading_direction(side))),
      SealedWriter(socket, wire::SealedHalf(key, hub, peer, wire::writing_direction(side))),
  };
}

}  // namespace tavrin::cua::web
