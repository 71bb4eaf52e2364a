#include "core/wire/browser_frames.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/wire/aead.hpp"
#include "core/wire/base64.hpp"

namespace tavrin::wire {

ChannelAad channel_aad(const Challenge& hub, const Challenge& peer, std::uint8_t direction, std::uint64_t sequence) {
  ChannelAad aad{};
  std::size_t at = 0;
  for (char c : kChannelLabel) aad[at++] = static_cast<std::uint8_t>(c);
  aad[at++] = 0;
  for (std::uint8_t b : hub) aad[at++] = b;
  for (std::uint8_t b : peer) aad[at++] = b;
  aad[at++] = direction;
  for (int i = 0; i < 8; ++i) aad[at++] = static_cast<std::uint8_t>(sequence >> (8 * i));
  return aad;
}

FrameHeader frame_header(std::uint32_t length) noexcept {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

std::uint32_t frame_length(const FrameHeader& header) noexcept {
  return std::uint32_t{header[0]} | (std::uint32_t{header[1]} << 8) | (std::uint32_t{header[2]} << 16) |
         (std::uint32_t{header[3]} << 24);
}

Status check_frame_length(std::uint64_t length, std::size_t cap) {
  if (length > cap) {
    return fail("frame of " + std::to_string(length) + " bytes exceeds the " + std::to_string(cap) + " cap");
  }
  return {};
}

Result<Challenge> random_challenge() {
  Challenge challenge{};
  if (!fill_os_random(challenge)) return fail("IPC randomness unavailable");
  return challenge;
}

std::string challenge_frame_payload(const Challenge& challenge) {
  return R"({"challenge":")" + base64_encode(challenge) + "\"}";
}

std::expected<Challenge, ChallengeError> parse_challenge_frame(std::string_view payload) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ChallengeError{ChallengeFault::not_json, e.what()});
  }
  const auto found = value.is_object() ? value.find("challenge") : value.end();
  if (found == value.end() || !found->is_string()) {
    return std::unexpected(ChallengeError{ChallengeFault::no_challenge, "challenge frame has no \"challenge\" text"});
  }
  auto decoded = base64_decode(found->get_ref<const std::string&>());
  if (!decoded) return std::unexpected(ChallengeError{ChallengeFault::not_base64, decoded.error().message()});
  if (decoded->size() != kChallengeSize) return std::unexpected(ChallengeError{ChallengeFault::wrong_length, {}});
  Challenge challenge{};
  std::copy(decoded->begin(), decoded->end(), challenge.begin());
  return challenge;
}

Error challenge_error_text(const ChallengeError& error) {
  if (error.fault == ChallengeFault::wrong_length) return Error("Invalid IPC challenge length");
  return Error(error.detail);
}

SealedHalf::SealedHalf(std::shared_ptr<const IpcKey> key, const Challenge& hub, const Challenge& peer,
                       std::uint8_t direction, std::uint64_t next_sequence)
    : key_(std::move(key)), hub_(hub), peer_(peer), direction_(direction), next_(next_sequence) {}

Result<ChannelAad> SealedHalf::next_channel_aad() {
  if (next_ == std::numeric_limits<std::uint64_t>::max()) return fail("IPC sequence exhausted");
  return channel_aad(hub_, peer_, direction_, next_++);
}

Status SealedHalf::append_sealed(std::span<const ByteView> plaintext, const EnvelopeNonce* nonce, std::string& out) {
  std::size_t total = 0;
  for (const ByteView part : plaintext) total += part.size();
  if (total > kPlaintextLimit) return fail("IPC frame exceeds limit");
  if (next_ == std::numeric_limits<std::uint64_t>::max()) return fail("IPC sequence exhausted");
  if (!nonce) {
    if (nonces_used_ == nonces_.size()) {
      if (!fill_os_random(std::span<std::uint8_t>(nonces_.front().data(), sizeof nonces_))) {
        return fail("IPC randomness unavailable");
      }
      nonces_used_ = 0;
    }
    nonce = &nonces_[nonces_used_++];
  }
  TAVRIN_ASSIGN_OR_RETURN(const ChannelAad aad, next_channel_aad());
  return append_envelope_json(*key_, aad, plaintext, *nonce, cipher_, out);
}

Result<std::string> SealedHalf::seal(std::string_view plaintext) {
  std::string out;
  const ByteView whole = byte_view(plaintext);
  TAVRIN_RETURN_IF_ERROR(append_sealed(std::span<const ByteView>(&whole, 1), nullptr, out));
  return out;
}

Result<std::string> SealedHalf::seal_with_nonce(std::string_view plaintext, const EnvelopeNonce& nonce) {
  std::string out;
  const ByteView whole = byte_view(plaintext);
  TAVRIN_RETURN_IF_ERROR(append_sealed(std::span<const ByteView>(&whole, 1), &nonce, out));
  return out;
}

Status SealedHalf::seal_frame(std::string_view plaintext, std::string& frame) {
  const ByteView whole = byte_view(plaintext);
  return seal_frame(std::span<const ByteView>(&whole, 1), frame);
}

Status SealedHalf::seal_frame(std::span<const ByteView> plaintext, std::string& frame) {
  frame.assign(sizeof(FrameHeader), '\0');
  TAVRIN_RETURN_IF_ERROR(append_sealed(plaintext, nullptr, frame));
  const FrameHeader header = frame_header(static_cast<std::uint32_t>(frame.size() - sizeof(FrameHeader)));
  std::copy(header.begin(), header.end(), frame.begin());
  return {};
}

Result<SecretBytes> SealedHalf::open(std::string_view payload) {
  // The compact form is opened in place first. A frame that fails there is read again by the general
  // parser, which names its fault in the order the parser, the sequence and the envelope find them.
  if (std::optional<EnvelopeView> compact = compact_envelope_view(payload);
      compact && next_ != std::numeric_limits<std::uint64_t>::max()) {
    if (auto opened = open_envelope(*key_, channel_aad(hub_, peer_, direction_, next_), *compact, kPlaintextLimit, cipher_)) {
      ++next_;
      return opened;
    }
  }
  TAVRIN_ASSIGN_OR_RETURN(const Envelope envelope, envelope_from_json(payload));
  TAVRIN_ASSIGN_OR_RETURN(const ChannelAad aad, next_channel_aad());
  return open_envelope(*key_, aad, EnvelopeView{envelope.nonce, envelope.ciphertext}, kPlaintextLimit, cipher_);
}

Status SealedHalf::open_into(std::string_view payload, std::string& plain) {
  // As open, into storage the caller keeps.
  if (std::optional<EnvelopeView> compact = compact_envelope_view(payload);
      compact && next_ != std::numeric_limits<std::uint64_t>::max()) {
    if (open_envelope_into(*key_, channel_aad(hub_, peer_, direction_, next_), *compact, kPlaintextLimit, cipher_, plain)) {
      ++next_;
      return {};
    }
  }
  plain.clear();
  TAVRIN_ASSIGN_OR_RETURN(const Envelope envelope, envelope_from_json(payload));
  TAVRIN_ASSIGN_OR_RETURN(const ChannelAad aad, next_channel_aad());
  return open_envelope_into(*key_, aad, EnvelopeView{envelope.nonce, envelope.ciphertext}, kPlaintextLimit, cipher_, plain);
}

}  // namespace tavrin::wire
