// The browser channel's wire: the cipher against RFC 8439, the key, the associated data, the envelope's
// strict form and the fixed points every peer must reproduce byte for byte.
#include <gtest/gtest.h>

#include <algorithm>

#include <limits>
#include <optional>
#include <set>
#include <string>

#include "core/encoding.hpp"
#include "core/wire/aead.hpp"
#include "core/wire/base64.hpp"
#include "core/wire/browser_frames.hpp"
#include "core/wire/sealed_envelope.hpp"

namespace tavrin::wire {
namespace {

Bytes from_hex(std::string_view hex) {
  auto bytes = hex_decode(hex);
  EXPECT_TRUE(bytes);
  return *bytes;
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t start) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

constexpr const char* kPinnedPeerHello =
    R"({"nonce":[1,2,3,4,5,6,7,8,9,10,11,12],"ciphertext":"H6orGGA1zd1q02dl+IPkYc2IsaRk/d49CbTC5CiCh1prz6aYtgADh6c0PBTlzjg4y+YnnX52K0U="})";
constexpr const char* kPinnedHubDisarm =
    R"({"nonce":[1,2,3,4,5,6,7,8,9,10,11,12],"ciphertext":"H6otDitolJ9qiigj9puuateP8uwrq8K2HOiKLrX7K3x2PLY/TYyi"})";

constexpr std::string_view kSecret = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::shared_ptr<const IpcKey> fixed_key() {
  auto key = parse_ipc_key(kSecret);
  EXPECT_TRUE(key);
  return std::make_shared<const IpcKey>(std::move(*key));
}

TEST(WireCipher, MatchesTheRfc8439AeadVector) {
  const Bytes key = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = from_hex("070000004041424344454647");
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const Bytes expected = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586"
      "cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  auto sealed = chacha20poly1305_seal(key, nonce, byte_view(plaintext), aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, expected);
  auto opened = chacha20poly1305_open(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->as_string_view(), plaintext);
}

TEST(WireKey, RefusesAnythingButSixtyFourHexDigits) {
  const std::string good(kSecret);
  for (const std::string& bad : {good.substr(0, 63), good + "0", "zz" + good.substr(2), good.substr(0, 62) + "g1"}) {
    auto key = parse_ipc_key(bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_EQ(key.error().message(), "Invalid IPC secret") << bad;
  }
  std::string upper = "AB" + good.substr(2);
  std::string lower = "ab" + good.substr(2);
  auto a = parse_ipc_key(upper);
  auto b = parse_ipc_key(lower);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::equal(a->view().begin(), a->view().end(), b->view().begin(), b->view().end()));
  EXPECT_EQ(a->view()[0], 0xab);
}

TEST(WireAad, LaysOutLabelChallengesDirectionAndSequence) {
  const Challenge hub = filled<32>(0x10);
  const Challenge peer = filled<32>(0x80);
  const ChannelAad aad = channel_aad(hub, peer, kPeerDirection, 0x0102030405060708ull);
  EXPECT_EQ(std::string(aad.begin(), aad.begin() + 20), "tavrin-webchannel-v2");
  EXPECT_EQ(aad[20], 0);
  EXPECT_EQ(aad[21], 0x10);
  EXPECT_EQ(aad[52], 0x10 + 31);
  EXPECT_EQ(aad[53], 0x80);
  EXPECT_EQ(aad[85], 1);
  EXPECT_EQ(aad[86], 0x08);
  EXPECT_EQ(aad[93], 0x01);
  const ChannelAad first = channel_aad(hub, peer, kHubDirection, 0);
  EXPECT_EQ(first[85], 0);
  for (std::size_t i = 86; i < 94; ++i) EXPECT_EQ(first[i], 0);
}

// Fixed secret, challenges and nonce give one envelope; the hub and a peer each seal and open it.
TEST(WireSealedHalf, FixedInputsGiveOneExactEnvelopeEachWay) {
  const Challenge hub = filled<32>(0x10);
  const Challenge peer = filled<32>(0x80);
  const EnvelopeNonce nonce = filled<12>(1);
  struct Case {
    std::uint8_t direction;
    std::string plaintext;
    std::string envelope;
  };
  const Case cases[] = {
      {kPeerDirection, R"({"origin":"","host":"tavrin-nmhost/0.2"})", kPinnedPeerHello},
      {kHubDirection, R"({"id":0,"cmd":"disarm"})", kPinnedHubDisarm},
  };
  for (const Case& c : cases) {
    SealedHalf writer(fixed_key(), hub, peer, c.direction);
    auto payload = writer.seal_with_nonce(c.plaintext, nonce);
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, c.envelope);
    EXPECT_EQ(writer.next_sequence(), 1u);

    SealedHalf reader(fixed_key(), hub, peer, c.direction);
    auto opened = reader.open(c.envelope);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->as_string_view(), c.plaintext);

    // Any other place, direction or challenge order refuses it.
    SealedHalf flipped(fixed_key(), hub, peer, c.direction ^ 1);
    SealedHalf swapped(fixed_key(), peer, hub, c.direction);
    SealedHalf later(fixed_key(), hub, peer, c.direction, 1);
    for (SealedHalf* wrong : {&flipped, &swapped, &later}) {
      auto refused = wrong->open(c.envelope);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "IPC authentication failed");
    }
  }
}

// Large texts are sealed and opened piece by piece; at every size around the pieces' edges the frame must be
// the one the whole-buffer envelope gives, and one cipher kept across messages must not carry state over.
TEST(WireSealedHalf, PieceByPieceFramesMatchTheWholeEnvelopeAtEverySize) {
  const Challenge hub = filled<32>(3);
  const Challenge peer = filled<32>(99);
  const EnvelopeNonce nonce = filled<12>(40);
  SealedHalf writer(fixed_key(), hub, peer, kHubDirection);
  SealedHalf framer(fixed_key(), hub, peer, kHubDirection);
  SealedHalf reader(fixed_key(), hub, peer, kHubDirection);
  SealedHalf frame_reader(fixed_key(), hub, peer, kHubDirection);
  SealedHalf kept_reader(fixed_key(), hub, peer, kHubDirection);
  std::string kept;
  ChaChaPolyStream both_ways;
  std::string frame;  // one buffer for every frame, largest first
  std::uint64_t sequence = 0;
  for (const std::size_t size : {std::size_t{256 * 1024 + 1}, std::size_t{6145}, std::size_t{3073}, std::size_t{3072},
                                 std::size_t{3071}, std::size_t{17}, std::size_t{3}, std::size_t{2}, std::size_t{1},
                                 std::size_t{0}}) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('!' + (i * 31 + size) % 90);
    const ChannelAad aad = channel_aad(hub, peer, kHubDirection, sequence++);
    auto whole = seal_envelope_with_nonce(*fixed_key(), aad, byte_view(text), nonce);
    ASSERT_TRUE(whole);
    const std::string expected = envelope_to_json(*whole);

    auto sealed = writer.seal_with_nonce(text, nonce);
    ASSERT_TRUE(sealed) << size;
    EXPECT_EQ(*sealed, expected) << size;
    auto opened = reader.open(expected);
    ASSERT_TRUE(opened) << size << ": " << opened.error().message();
    EXPECT_EQ(opened->as_string_view(), text) << size;

    ASSERT_TRUE(framer.seal_frame(text, frame)) << size;
    ASSERT_GE(frame.size(), sizeof(FrameHeader));
    FrameHeader header{};
    std::copy_n(frame.begin(), header.size(), header.begin());
    EXPECT_EQ(frame_length(header), frame.size() - header.size()) << size;
    auto from_frame = frame_reader.open(std::string_view(frame).substr(header.size()));
    ASSERT_TRUE(from_frame) << size << ": " << from_frame.error().message();
    EXPECT_EQ(from_frame->as_string_view(), text) << size;

    std::string appended = "prefix";
    ASSERT_TRUE(append_envelope_json(*fixed_key(), aad, byte_view(text), nonce, both_ways, appended));
    EXPECT_EQ(appended, "prefix" + expected) << size;
    auto view = compact_envelope_view(expected);
    ASSERT_TRUE(view) << size;
    auto back = open_envelope(*fixed_key(), aad, *view, kPlaintextLimit, both_ways);
    ASSERT_TRUE(back) << size << ": " << back.error().message();
    EXPECT_EQ(back->as_string_view(), text) << size;

    // The same text in pieces whose edges fall anywhere in the cipher's groups, one of them empty.
    const ByteView bytes = byte_view(text);
    const std::size_t cut = size / 3;
    const std::size_t second_cut = size - size / 5;
    const ByteView parts[] = {bytes.first(cut), bytes.subspan(cut, second_cut - cut), ByteView{}, bytes.subspan(second_cut)};
    std::string in_pieces;
    ASSERT_TRUE(append_envelope_json(*fixed_key(), aad, parts, nonce, both_ways, in_pieces));
    EXPECT_EQ(in_pieces, expected) << size;

    // Into storage kept from the larger frames before.
    ASSERT_TRUE(kept_reader.open_into(std::string_view(frame).substr(header.size()), kept)) << size;
    EXPECT_EQ(kept, text) << size;
  }
  std::string tampered = frame.substr(sizeof(FrameHeader));
  tampered[tampered.size() - 4] = tampered[tampered.size() - 4] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(kept_reader.open_into(tampered, kept));
  EXPECT_TRUE(kept.empty());
}

TEST(WireSealedHalf, LimitsAndExhaustionTakeNoSequence) {
  const Challenge hub = filled<32>(0);
  const Challenge peer = filled<32>(32);
  SealedHalf writer(fixed_key(), hub, peer, kHubDirection);
  auto too_big = writer.seal(std::string(kPlaintextLimit + 1, 'x'));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "IPC frame exceeds limit");
  EXPECT_EQ(writer.next_sequence(), 0u);

  auto a = writer.seal("same");
  auto b = writer.seal("same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);

  // The last number below the largest is still handed out; after it nothing is.
  SealedHalf spent(fixed_key(), hub, peer, kHubDirection, std::numeric_limits<std::uint64_t>::max() - 1);
  ASSERT_TRUE(spent.seal("last"));
  EXPECT_EQ(spent.next_sequence(), std::numeric_limits<std::uint64_t>::max());
  auto exhausted = spent.seal("x");
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message(), "IPC sequence exhausted");
  auto unread = spent.open(*a);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(), "IPC sequence exhausted");
}

// The generator's nonces are handed out in turn from a reserve: across several refills every frame must
// carry a nonce no other frame of the key had, and open in its place.
TEST(WireSealedHalf, EveryFrameCarriesANonceOfItsOwn) {
  const Challenge hub = filled<32>(0);
  const Challenge peer = filled<32>(32);
  SealedHalf writer(fixed_key(), hub, peer, kPeerDirection);
  SealedHalf reader(fixed_key(), hub, peer, kPeerDirection);
  std::set<EnvelopeNonce> seen;
  constexpr int kFrames = 100;
  for (int i = 0; i < kFrames; ++i) {
    auto sealed = writer.seal("same");
    ASSERT_TRUE(sealed);
    const std::optional<EnvelopeView> envelope = compact_envelope_view(*sealed);
    ASSERT_TRUE(envelope);
    seen.insert(envelope->nonce);
    auto opened = reader.open(*sealed);
    ASSERT_TRUE(opened) << i << ": " << opened.error().message();
    EXPECT_EQ(opened->as_string_view(), "same");
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kFrames));
}

TEST(WireEnvelope, RefusesEveryOtherShape) {
  auto key = fixed_key();
  const ChannelAad aad = channel_aad(filled<32>(0), filled<32>(0), 0, 0);
  const std::string fifteen = base64_encode(Bytes(15, 7));
  const std::string nonce = "[0,0,0,0,0,0,0,0,0,0,0,0]";
  struct Case {
    std::string json;
    std::string error;  // "" when the JSON form itself is refused
  };
  const Case cases[] = {
      {R"({"nonce":)" + nonce + R"(,"ciphertext":")" + fifteen + "\"}", "IPC authentication failed"},
      {R"({"nonce":)" + nonce + R"(,"ciphertext":"AAAA","tag":"x"})", ""},
      {R"({"nonce":)" + nonce + R"(,"ciphertext":"AAAA","ciphertext":"AAAA"})", ""},
      {R"({"nonce":[0,0,0,0,0,0,0,0,0,0,0],"ciphertext":"AAAA"})", ""},
      {R"({"nonce":[0,0,0,0,0,0,0,0,0,0,0,256],"ciphertext":"AAAA"})", ""},
      {R"({"ciphertext":"AAAA"})", ""},
      {R"({"nonce":)" + nonce + R"(,"ciphertext":"AAAAAAAAAAAAAAAAAAAAAAB="})", "Invalid IPC envelope"},
      {R"({"nonce":)" + nonce + R"(,"ciphertext":"AAAAAAAAAAAAAAAAAAAAAAAA AAA"})", "Invalid IPC envelope"},
  };
  for (const Case& c : cases) {
    auto envelope = envelope_from_json(c.json);
    // A half reads the compact form in place and anything else through the parser: the same answer.
    SealedHalf half(key, filled<32>(0), filled<32>(0), 0);
    auto through_half = half.open(c.json);
    ASSERT_FALSE(through_half) << c.json;
    if (c.error.empty()) {
      EXPECT_FALSE(envelope) << c.json;
      EXPECT_EQ(through_half.error().message(), envelope.error().message()) << c.json;
      continue;
    }
    ASSERT_TRUE(envelope) << c.json;
    auto opened = open_envelope(*key, aad, *envelope, kPlaintextLimit);
    ASSERT_FALSE(opened) << c.json;
    EXPECT_EQ(opened.error().message(), c.error) << c.json;
    EXPECT_EQ(through_half.error().message(), c.error) << c.json;
  }
  // A text longer than the limit's base64 length is refused before it is decoded.
  Envelope long_text;
  long_text.ciphertext.assign(base64_encoded_length(10 + kChannelTagSize) + 1, 'A');
  auto refused = open_envelope(*key, aad, long_text, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "IPC message exceeds limit");
}

TEST(WireBase64, DecodesOnlyWhatTheEncoderWrites) {
  EXPECT_EQ(base64_encode(byte_view("foob")), "Zm9vYg==");
  EXPECT_EQ(base64_encode(byte_view("fooba")), "Zm9vYmE=");
  for (std::string_view good : {"", "Zg==", "Zm8=", "Zm9v", "+/+/"}) EXPECT_TRUE(base64_decode(good).has_value()) << good;
  Bytes every;
  for (int i = 0; i < 1000; ++i) every.push_back(static_cast<std::uint8_t>(i * 7));
  EXPECT_EQ(base64_decode(base64_encode(every)).value(), every);
  for (std::string_view bad : {"Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-_", "=Zm9", "Zm9v*mFyYmF6"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

// Long texts take the processor's wide path where it has one: at every length around its blocks, the
// characters must be those of the one-at-a-time URL-safe encoder (its alphabet mapped back), and a character
// outside the alphabet anywhere in a long text must be refused.
TEST(WireBase64, WidePathsAgreeWithTheCharacterByCharacterCodec) {
  for (std::size_t size = 0; size < 200; ++size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 151 + size * 7 + 3);
    std::string reference = base64url_encode(data, true);
    std::replace(reference.begin(), reference.end(), '-', '+');
    std::replace(reference.begin(), reference.end(), '_', '/');
    const std::string encoded = base64_encode(data);
    ASSERT_EQ(encoded, reference) << size;
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << size;
    EXPECT_EQ(*decoded, data) << size;
  }
  Bytes all_values(192);
  for (std::size_t i = 0; i < all_values.size(); ++i) all_values[i] = static_cast<std::uint8_t>(i * 4 + i / 64);
  const std::string text = base64_encode(all_values);  // 256 characters, every one of the alphabet
  for (std::size_t at = 0; at < text.size(); at += 13) {
    for (const char bad : {'=', '-', '_', ' ', '\0', '@', '[', '`', '{', ':', '\x80', '\xff', '.', ','}) {
      std::string spoiled = text;
      spoiled[at] = bad;
      EXPECT_FALSE(base64_decode(spoiled).has_value()) << at << " " << int(bad);
    }
  }
}

TEST(WireFrames, CapsAndChallengeFrames) {
  EXPECT_TRUE(check_frame_length(256, kChallengeFrameCap));
  auto over = check_frame_length(257, kChallengeFrameCap);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "frame of 257 bytes exceeds the 256 cap");
  EXPECT_TRUE(check_frame_length(kSealedFrameCap, kSealedFrameCap));
  EXPECT_EQ(frame_length(frame_header(0x01020304)), 0x01020304u);
  EXPECT_EQ(frame_header(5)[0], 5);

  const Challenge challenge = filled<32>(200);
  const std::string payload = challenge_frame_payload(challenge);
  EXPECT_EQ(payload.size(), std::string(R"({"challenge":""})").size() + 44);
  EXPECT_EQ(parse_challenge_frame(payload).value(), challenge);
  const std::string with_extra = R"({"x":1,"challenge":")" + base64_encode(challenge) + "\"}";
  EXPECT_TRUE(parse_challenge_frame(with_extra));

  struct Case {
    std::string payload;
    ChallengeFault fault;
  };
  const Case cases[] = {
      {"not json", ChallengeFault::not_json},
      {R"({"challenge":5})", ChallengeFault::no_challenge},
      {R"({"challenge":"@@@@"})", ChallengeFault::not_base64},
      {R"({"challenge":")" + base64_encode(Bytes(24, 1)) + "\"}", ChallengeFault::wrong_length},
  };
  for (const Case& c : cases) {
    auto parsed = parse_challenge_frame(c.payload);
    ASSERT_FALSE(parsed) << c.payload;
    EXPECT_EQ(parsed.error().fault, c.fault) << c.payload;
  }
  EXPECT_EQ(challenge_error_text({ChallengeFault::wrong_length, {}}).message(), "Invalid IPC challenge length");
  // A challenge that is no base64 is told in the decoder's own words, where it went wrong included.
  auto not_base64 = parse_challenge_frame(R"({"challenge":"AAAA@AAA"})");
  ASSERT_FALSE(not_base64);
  EXPECT_EQ(challenge_error_text(not_base64.error()).message(), base64_decode("AAAA@AAA").error().message());
  EXPECT_EQ(challenge_error_text(not_base64.error()).message(), "invalid base64: unexpected character at offset 4");
}

}  // namespace
}  // namespace tavrin::wire
