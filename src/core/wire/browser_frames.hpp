// The browser channel's wire, shared byte for byte by the hub, the local-driver client and the
// native-messaging host: u32 little-endian length frames, the plain challenge exchange, the 94 bytes of
// associated data that bind each sealed frame to its connection, direction and place, and the sealed
// halves that number the frames of one direction. Sockets stay with the callers (Asio in the desktop
// program, blocking POSIX sockets in the host); this only turns bytes into frames and back.
//
//   SealedHalf writer(key, hub_challenge, peer_challenge, kPeerDirection);
//   std::string frame;                                   // kept, so its storage serves the next frame
//   TAVRIN_RETURN_IF_ERROR(writer.seal_frame(R"({"role":"client"})", frame));
//   // write the frame: its length header and the sealed payload
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/wire/aead.hpp"
#include "core/wire/error.hpp"
#include "core/wire/sealed_envelope.hpp"

namespace tavrin::wire {

inline constexpr std::string_view kChannelLabel = "tavrin-webchannel-v2";
inline constexpr std::size_t kChallengeFrameCap = 256;
inline constexpr std::size_t kSealedFrameCap = 32u * 1024 * 1024;
inline constexpr std::size_t kPlaintextLimit = 16u * 1024 * 1024;
inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kAadSize = 94;

// Direction bytes: frames written by the hub, frames written by the connecting peer.
inline constexpr std::uint8_t kHubDirection = 0;
inline constexpr std::uint8_t kPeerDirection = 1;

using Challenge = std::array<std::uint8_t, kChallengeSize>;
using ChannelAad = std::array<std::uint8_t, kAadSize>;
using FrameHeader = std::array<std::uint8_t, 4>;

enum class ChannelSide { hub, peer };

// The label, a NUL, the hub's challenge, the peer's challenge, the direction and the sequence (LE).
ChannelAad channel_aad(const Challenge& hub, const Challenge& peer, std::uint8_t direction, std::uint64_t sequence);

FrameHeader frame_header(std::uint32_t length) noexcept;
std::uint32_t frame_length(const FrameHeader& header) noexcept;
// A length equal to the cap passes; one more is "frame of {length} bytes exceeds the {cap} cap".
[[nodiscard]] Status check_frame_length(std::uint64_t length, std::size_t cap);

// 32 bytes of the operating system's generator; "IPC randomness unavailable".
[[nodiscard]] Result<Challenge> random_challenge();
// {"challenge":"<44 characters of standard base64>"}.
std::string challenge_frame_payload(const Challenge& challenge);

enum class ChallengeFault { not_json, no_challenge, not_base64, wrong_length };
struct ChallengeError {
  ChallengeFault fault{};
  std::string detail;  // the decoder's message
};
// Further keys are ignored. The callers word the faults their own way (see challenge_error_text).
[[nodiscard]] std::expected<Challenge, ChallengeError> parse_challenge_frame(std::string_view payload);
// The desktop program's words: the decoder's message, or "Invalid IPC challenge length".
Error challenge_error_text(const ChallengeError& error);

// The direction a side writes with, and the one it reads.
constexpr std::uint8_t writing_direction(ChannelSide side) { return side == ChannelSide::hub ? kHubDirection : kPeerDirection; }
constexpr std::uint8_t reading_direction(ChannelSide side) { return side == ChannelSide::hub ? kPeerDirection : kHubDirection; }

// One direction of a sealed connection: the key, both challenges and the next sequence number. Not
// thread-safe: one writer (or one reader) at a time, as the frames' order is the sequence's.
class SealedHalf {
 public:
  SealedHalf(std::shared_ptr<const IpcKey> key, const Challenge& hub, const Challenge& peer, std::uint8_t direction,
             std::uint64_t next_sequence = 0);

  // The envelope JSON of the next frame. "IPC frame exceeds limit" over 16 MiB and "IPC sequence
  // exhausted" take no number; the errors of seal_envelope do.
  [[nodiscard]] Result<std::string> seal(std::string_view plaintext);
  // The same with a given nonce: the wire's fixed points are pinned in tests with it.
  [[nodiscard]] Result<std::string> seal_with_nonce(std::string_view plaintext, const EnvelopeNonce& nonce);
  // The whole frame of the next message, its length header and then the envelope JSON seal() gives,
  // written over `frame` so that its storage is reused. The errors of seal.
  [[nodiscard]] Status seal_frame(std::string_view plaintext, std::string& frame);
  // The same for a plaintext given in pieces, sealed as their concatenation.
  [[nodiscard]] Status seal_frame(std::span<const ByteView> plaintext, std::string& frame);
  // The plaintext of one sealed frame's payload. The number is taken before the envelope is opened, so a
  // frame that fails leaves the half past it (the connection ends anyway).
  [[nodiscard]] Result<SecretBytes> open(std::string_view payload);
  // The same written over `plain`, whose storage serves the next frame; `plain` is empty after an error.
  [[nodiscard]] Status open_into(std::string_view payload, std::string& plain);

  std::uint64_t next_sequence() const noexcept { return next_; }
  std::uint8_t direction() const noexcept { return direction_; }

 private:
  [[nodiscard]] Result<ChannelAad> next_channel_aad();
  // Appends the envelope of the next frame to `out`; a nonce of the generator's when none is given.
  [[nodiscard]] Status append_sealed(std::span<const ByteView> plaintext, const EnvelopeNonce* nonce, std::string& out);

  std::shared_ptr<const IpcKey> key_;
  Challenge hub_{};
  Challenge peer_{};
  std::uint8_t direction_ = 0;
  std::uint64_t next_ = 0;
  ChaChaPolyStream cipher_;
  // Nonces drawn from the generator together and handed out in turn: one draw of all of them costs about
  // what one nonce's does. A nonce is no secret once its frame leaves, and a half is never copied.
  static constexpr std::size_t kNonceReserve = 32;
  std::array<EnvelopeNonce, kNonceReserve> nonces_{};
  std::size_t nonces_used_ = kNonceReserve;
};

}  // namespace tavrin::wire
