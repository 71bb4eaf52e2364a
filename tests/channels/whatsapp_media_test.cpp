// A WhatsApp attachment fetched, checked and decrypted: on a file the WhatsApp client library encrypted, with
// the media hosts answered in process, and with every refusal and failure class.
#include "channels/inbound/whatsapp_media.hpp"

#include "channels/inbound/whatsapp.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "support/manual_clock.hpp"
#include "support/peer.hpp"
#include "support/run_program.hpp"

namespace tavrin::channels::inbound {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json bytes_json(const Bytes& bytes) {
  json out = json::array();
  for (uint8_t b : bytes) out.push_back(b);
  return out;
}

// A file the client library encrypted: its source record and the encrypted blob.
struct EncryptedMedia {
  json source;
  std::string blob;
  std::string plain;
};

std::optional<EncryptedMedia> encrypt_with_library(const std::string& plain) {
  const char* root = std::getenv("TAVRIN_SOURCE_DIR");
  if (!root) return std::nullopt;
  const fs::path sidecar = fs::path(root) / "src/channels/inbound/whatsapp_sidecar";
  if (!fs::exists(sidecar / "node_modules/@whiskeysockets/baileys")) return std::nullopt;
  const std::string script = R"(
    const { encryptedStream } = require('@whiskeysockets/baileys');
    (async () => {
      const input = Buffer.from(process.argv[1], 'base64');
      const r = await encryptedStream(input, 'document');
      const chunks = [];
      for await (const c of r.encWriteStream) chunks.push(c);
      console.log(JSON.stringify({ mediaKey: r.mediaKey.toString('base64'), fileSha256: r.fileSha256.toString('base64'),
        fileEncSha256: r.fileEncSha256.toString('base64'), blob: Buffer.concat(chunks).toString('base64') }));
    })();)";
  auto run = test::run_program("node", {"-e", script, base64_encode(Bytes(plain.begin(), plain.end()))},
                               {{"NODE_PATH", (sidecar / "node_modules").string()}});
  if (run.status != 0) {
    ADD_FAILURE() << run.err;
    return std::nullopt;
  }
  json out = json::parse(run.out);
  auto decode = [&](const char* key) { return *base64_decode(out[key].get<std::string>()); };
  Bytes blob = decode("blob");
  EncryptedMedia media;
  media.source = {{"directPath", "/v/t62.7119-24/abc?ccb=11-4"}, {"mediaKey", bytes_json(decode("mediaKey"))},
                  {"fileSha256", bytes_json(decode("fileSha256"))}, {"fileEncSha256", bytes_json(decode("fileEncSha256"))},
                  {"fileLength", plain.size()}, {"mediaType", "document"}};
  media.blob.assign(blob.begin(), blob.end());
  media.plain = plain;
  return media;
}

// Answers each URL from a table; an absent URL fails to connect.
struct MediaHosts {
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<std::string> asked;
  MediaGet get() {
    return [this](const std::string& url, std::chrono::milliseconds, std::chrono::milliseconds,
                  const std::function<bool(int, ByteView)>& on_body) -> MediaGetOutcome {
      asked.push_back(url);
      auto it = answers.find(url);
      if (it == answers.end()) return {MediaGetOutcome::Kind::send_failed, 0};
      const auto& [status, body] = it->second;
      for (std::size_t at = 0; at < body.size(); at += 1000) {
        std::string_view piece = std::string_view(body).substr(at, 1000);
        if (!on_body(status, ByteView(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()))) {
          return {MediaGetOutcome::Kind::aborted, status};
        }
      }
      return {MediaGetOutcome::Kind::answered, status};
    };
  }
};

class WhatsAppMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavrin-wamedia-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  WhatsAppMediaOutcome download(const json& source, MediaHosts& hosts, std::vector<std::string>* warnings = nullptr,
                                CancelToken stop = {}) {
    fs::remove(staging());
    WhatsAppMediaOptions options;
    options.get = hosts.get();
    options.warn = [warnings](std::string_view line) {
      if (warnings) warnings->emplace_back(line);
    };
    return run_current_thread(download_whatsapp_media(staging(), source, stop, options));
  }
  fs::path staging() const { return dir_ / "staged"; }
  std::string staged() const {
    std::ifstream in(staging(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

const std::string kPrimary = "https://mmg.whatsapp.net/v/t62.7119-24/abc?ccb=11-4";
const std::string kFallback = "https://mmg-fna.whatsapp.net/v/t62.7119-24/abc?ccb=11-4";

TEST_F(WhatsAppMedia, AFileTheLibraryEncryptedDecryptsIntoTheStagingFile) {
  std::string plain(70000, 'x');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + i % 23);
  auto media = encrypt_with_library(plain);
  if (!media) TAVRIN_PEER_MISSING(test::peer_missing("the WhatsApp sidecar's packages", "npm ci in scripts/setup"));

  MediaHosts hosts;
  hosts.answers[kPrimary] = {503, "busy"};
  hosts.answers[kFallback] = {200, media->blob};
  std::vector<std::string> warnings;
  EXPECT_EQ(download(media->source, hosts, &warnings), (WhatsAppMediaOutcome{MediaFetchKind::stored, ""}));
  EXPECT_EQ(staged(), plain);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(hosts.asked, (std::vector<std::string>{kPrimary, kFallback}));

  // Metadata that disagrees after authentication is only a warning.
  json wrong_length = media->source;
  wrong_length["fileLength"] = plain.size() - 1;
  EXPECT_EQ(download(wrong_length, hosts, &warnings).kind, MediaFetchKind::stored);
  EXPECT_EQ(warnings, (std::vector<std::string>{"WhatsApp authenticated attachment metadata mismatch: length=true, sha256=false"}));

  // A flipped byte fails the encrypted digest; a blob whose digest matches but whose tag does not fails authentication.
  std::string flipped = media->blob;
  flipped[100] ^= 1;
  hosts.answers.clear();
  hosts.answers[kPrimary] = {200, flipped};
  EXPECT_EQ(download(media->source, hosts),
            (WhatsAppMediaOutcome{MediaFetchKind::permanent, "WhatsApp attachment integrity verification failed. Send it again."}));
  json forged = media->source;
  Bytes flipped_bytes(flipped.begin(), flipped.end());
  auto digest = sha256(flipped_bytes);
  forged["fileEncSha256"] = bytes_json(Bytes(digest.begin(), digest.end()));
  EXPECT_EQ(download(forged, hosts),
            (WhatsAppMediaOutcome{MediaFetchKind::permanent, "WhatsApp attachment integrity verification failed. Send it again."}));

  // A blob beyond the limit plus 26 bytes stops at the first byte beyond.
  WhatsAppMediaOptions small;
  small.get = hosts.get();
  small.max_bytes = 1000;
  json unsized = media->source;
  unsized["fileLength"] = nullptr;
  hosts.answers[kPrimary] = {200, media->blob};
  fs::remove(staging());
  EXPECT_EQ(run_current_thread(download_whatsapp_media(staging(), unsized, {}, small)).kind, MediaFetchKind::too_large);
}

TEST_F(WhatsAppMedia, EveryFailureHasItsClassAndSentence) {
  json source = {{"directPath", "/v/t62.7119-24/abc?ccb=11-4"}, {"mediaKey", bytes_json(Bytes(32, 1))},
                 {"fileSha256", bytes_json(Bytes(32, 2))}, {"fileEncSha256", bytes_json(Bytes(32, 3))},
                 {"fileLength", nullptr}, {"mediaType", "image"}};
  auto with = [&](const char* key, json value) {
    json changed = source;
    if (value.is_discarded()) {
      changed.erase(key);
    } else {
      changed[key] = value;
    }
    return changed;
  };
  struct Case {
    const char* name;
    json source;
    std::map<std::string, std::pair<int, std::string>> answers;
    WhatsAppMediaOutcome expected;
  };
  const WhatsAppMediaOutcome invalid{MediaFetchKind::permanent, "Invalid WhatsApp attachment metadata."};
  const Case cases[] = {
      {"a 31-byte key", with("mediaKey", bytes_json(Bytes(31, 1))), {}, invalid},
      {"a // path", with("directPath", "//x"), {}, invalid},
      {"a # path", with("directPath", "/a#b"), {}, invalid},
      {"no encrypted digest", with("fileEncSha256", json(json::value_t::discarded)), {}, invalid},
      {"a text key", with("mediaKey", "AAAA"), {}, invalid},
      {"declared too large", with("fileLength", 10485761), {}, {MediaFetchKind::too_large, ""}},
      {"no host answers", source, {}, {MediaFetchKind::wait, "WhatsApp media servers are unreachable."}},
      {"503 everywhere", source, {{kPrimary, {503, ""}}, {kFallback, {503, ""}}},
       {MediaFetchKind::retry, "WhatsApp attachment transfer was interrupted. Retrying may succeed."}},
      {"gone", source, {{kPrimary, {404, ""}}, {kFallback, {410, ""}}},
       {MediaFetchKind::permanent, "This WhatsApp attachment is no longer available. Send it again."}},
      {"gone beats unreachable", source, {{kPrimary, {404, ""}}},
       {MediaFetchKind::permanent, "This WhatsApp attachment is no longer available. Send it again."}},
      {"a forbidden answer", source, {{kPrimary, {403, ""}}, {kFallback, {403, ""}}},
       {MediaFetchKind::permanent, "WhatsApp could not retrieve this attachment. Send it again."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaHosts hosts;
    hosts.answers = c.answers;
    EXPECT_EQ(download(c.source, hosts), c.expected);
    if (c.expected == invalid || c.expected.kind == MediaFetchKind::too_large) {
      EXPECT_TRUE(hosts.asked.empty());
    }
  }
  // A direct path that makes no URL reaches no host, and no host could be tried.
  for (const char* path : {"/v/a b", "/v/a\tb", "/v/a\x01b"}) {
    SCOPED_TRACE(path);
    MediaHosts refused;
    refused.answers = {{std::string("https://mmg.whatsapp.net") + path, {200, ""}}};
    EXPECT_EQ(download(with("directPath", path), refused),
              (WhatsAppMediaOutcome{MediaFetchKind::permanent, "WhatsApp could not retrieve this attachment. Send it again."}));
    EXPECT_TRUE(refused.asked.empty());
  }

  // 10485760 declared is allowed through to the hosts.
  MediaHosts hosts;
  EXPECT_EQ(download(with("fileLength", 10485760), hosts).kind, MediaFetchKind::wait);

  // An existing staging file is left alone.
  { std::ofstream(staging()) << "keep"; }
  WhatsAppMediaOptions options;
  options.get = hosts.get();
  EXPECT_EQ(run_current_thread(download_whatsapp_media(staging(), source, {}, options)),
            (WhatsAppMediaOutcome{MediaFetchKind::retry, "Could not stage the WhatsApp attachment."}));
  EXPECT_EQ(staged(), "keep");

  CancelToken stop;
  stop.cancel();
  EXPECT_EQ(download(source, hosts, nullptr, stop).kind, MediaFetchKind::stop);
}

TEST_F(WhatsAppMedia, ATransferCutOffByTheDeadlineTimesOut) {
  const json source = {{"directPath", "/v/t62.7119-24/abc?ccb=11-4"}, {"mediaKey", bytes_json(Bytes(32, 1))},
                       {"fileSha256", bytes_json(Bytes(32, 2))}, {"fileEncSha256", bytes_json(Bytes(32, 3))},
                       {"fileLength", nullptr}, {"mediaType", "document"}};
  // The client's own time limit, set to the deadline, ends the body mid-way: a broken body at that
  // moment is the deadline, not an interruption; before it, an interruption.
  for (bool past_deadline : {true, false}) {
    SCOPED_TRACE(past_deadline);
    fs::remove(staging());
    auto clock = std::make_shared<test::ManualClock>();
    WhatsAppMediaOptions options;
    options.clock = clock;
    options.get = [&](const std::string&, std::chrono::milliseconds, std::chrono::milliseconds,
                      const std::function<bool(int, ByteView)>& on_body) -> MediaGetOutcome {
      const Bytes piece(32, 7);
      EXPECT_TRUE(on_body(200, piece));
      clock->advance(past_deadline ? options.deadline : options.deadline / 2);
      return {MediaGetOutcome::Kind::body_failed, 200};
    };
    const WhatsAppMediaOutcome expected =
        past_deadline ? WhatsAppMediaOutcome{MediaFetchKind::retry, "WhatsApp attachment download timed out."}
                      : WhatsAppMediaOutcome{MediaFetchKind::retry,
                                             "WhatsApp attachment transfer was interrupted. Retrying may succeed."};
    EXPECT_EQ(run_current_thread(download_whatsapp_media(staging(), source, {}, options)), expected);
  }
}

// The limits handed to the HTTP client never end an exchange before the deadline: what is left is rounded
// up, so a fraction of a millisecond left is 1 ms, never 0 (which the client reads as no limit at all).
TEST_F(WhatsAppMedia, TheClientsLimitsReachTheDeadline) {
  const json source = {{"directPath", "/v/t62.7119-24/abc?ccb=11-4"}, {"mediaKey", bytes_json(Bytes(32, 1))},
                       {"fileSha256", bytes_json(Bytes(32, 2))}, {"fileEncSha256", bytes_json(Bytes(32, 3))},
                       {"fileLength", nullptr}, {"mediaType", "document"}};
  auto clock = std::make_shared<test::ManualClock>();
  WhatsAppMediaOptions options;
  options.clock = clock;
  std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> limits;
  options.get = [&](const std::string&, std::chrono::milliseconds phase, std::chrono::milliseconds time_left,
                    const std::function<bool(int, ByteView)>&) -> MediaGetOutcome {
    limits.emplace_back(phase, time_left);
    // The primary host takes all but half a millisecond of the deadline before it fails to connect.
    if (limits.size() == 1) clock->advance(options.deadline - std::chrono::microseconds(500));
    return {MediaGetOutcome::Kind::send_failed, 0};
  };
  EXPECT_EQ(run_current_thread(download_whatsapp_media(staging(), source, {}, options)),
            (WhatsAppMediaOutcome{MediaFetchKind::wait, "WhatsApp media servers are unreachable."}));
  using std::chrono::milliseconds;
  EXPECT_EQ(limits, (std::vector<std::pair<milliseconds, milliseconds>>{{milliseconds(10000), milliseconds(60000)},
                                                                       {milliseconds(1), milliseconds(1)}}));
}

// A stop while the exchange stalls (before its answer, or between pieces of the body) aborts it at the
// next wait, not at the end of the client's phase limit.
TEST_F(WhatsAppMedia, AStopEndsAStalledTransferAtItsNextWait) {
  const json source = {{"directPath", "/v/t62.7119-24/abc?ccb=11-4"}, {"mediaKey", bytes_json(Bytes(32, 1))},
                       {"fileSha256", bytes_json(Bytes(32, 2))}, {"fileEncSha256", bytes_json(Bytes(32, 3))},
                       {"fileLength", nullptr}, {"mediaType", "document"}};
  for (int status : {0, 200}) {
    SCOPED_TRACE(status);
    fs::remove(staging());
    CancelToken stop;
    bool aborted = false;
    WhatsAppMediaOptions options;
    options.get = [&](const std::string&, std::chrono::milliseconds, std::chrono::milliseconds,
                      const std::function<bool(int, ByteView)>& on_body) -> MediaGetOutcome {
      EXPECT_TRUE(on_body(status, ByteView()));  // waiting, nothing new
      if (status == 200) {
        EXPECT_TRUE(on_body(200, Bytes(32, 7)));
      }
      stop.cancel();
      aborted = !on_body(status, ByteView());
      return {aborted ? MediaGetOutcome::Kind::aborted : MediaGetOutcome::Kind::answered, status};
    };
    EXPECT_EQ(run_current_thread(download_whatsapp_media(staging(), source, stop, options)).kind, MediaFetchKind::stop);
    EXPECT_TRUE(aborted);
  }
}

// A host look-up cannot be interrupted: a stop, or the GET's phase limit, ends the wait for one that hangs,
// while the look-up itself (released by the test) is still waited for by the runtime's end. A broken wait
// is caught by the look-up's own bounded wait, and by its answer, a private address no connection is tried to.
TEST_F(WhatsAppMedia, AStopOrThePhaseLimitEndsTheWaitForAHangingHostLookUp) {
  const json source = {{"directPath", "/v/t62.7119-24/abc?ccb=11-4"}, {"mediaKey", bytes_json(Bytes(32, 1))},
                       {"fileSha256", bytes_json(Bytes(32, 2))}, {"fileEncSha256", bytes_json(Bytes(32, 3))},
                       {"fileLength", nullptr}, {"mediaType", "document"}};
  for (const bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stop" : "phase limit");
    fs::remove(staging());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    CancelToken stop;
    auto hanging = [released, answered, stop, by_stop](const std::string&) -> Result<std::vector<std::string>> {
      if (by_stop) stop.cancel();  // the user stops the channel while the resolver is still asked
      (void)released.wait_for(std::chrono::seconds(30));
      answered->store(true);
      return std::vector<std::string>{"10.0.0.5"};
    };
    run_current_thread([&]() -> Task<void> {
      const Executor executor = co_await boost::asio::this_coro::executor;
      MediaGet get = curl_media_get({.resolve = {}, .lookup = hanging, .lookups = executor});
      if (by_stop) {
        WhatsAppMediaOptions options;
        options.get = get;
        WhatsAppMediaOutcome out = co_await download_whatsapp_media(staging(), source, stop, options);
        EXPECT_EQ(out.kind, MediaFetchKind::stop);
      } else {
        auto one_get = [get] {
          return get(kPrimary, std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                     [](int, ByteView) { return true; });
        };
        MediaGetOutcome sent = co_await run_blocking(std::move(one_get));
        EXPECT_EQ(sent.kind, MediaGetOutcome::Kind::send_failed);
      }
      EXPECT_FALSE(answered->load()) << "the GET waited for the look-up";
      release.set_value();
    }());
    EXPECT_TRUE(answered->load());
  }
}

// The transport's fetch in the interface's kinds: a provider or account it cannot reach now is kind 0
// (due again later, nothing counted), never a wait of the attempt's own.
TEST_F(WhatsAppMedia, TheTransportSaysWhatKeepsAFetchFromRunningInTheInterfacesKinds) {
  using Kind = AttachmentFetchFailure::Kind;
  const std::string owner = "15550102@s.whatsapp.net";
  const json source = {{"directPath", "/v/t62.7119-24/abc?ccb=11-4"}, {"mediaKey", bytes_json(Bytes(32, 1))},
                       {"fileSha256", bytes_json(Bytes(32, 2))}, {"fileEncSha256", bytes_json(Bytes(32, 3))},
                       {"fileLength", nullptr}, {"mediaType", "image"}};
  struct Case {
    const char* name;
    bool settings_readable;
    bool connected;
    std::string chat;
    std::map<std::string, std::pair<int, std::string>> answers;
    AttachmentFetchFailure expected;
  };
  const Case cases[] = {
      {"settings unreadable", false, true, owner, {}, {Kind::Unreachable, "WhatsApp settings are temporarily unavailable."}},
      {"reconnecting", true, false, owner, {}, {Kind::Unreachable, "WhatsApp is reconnecting."}},
      {"no media host answers", true, true, owner, {}, {Kind::Unreachable, "WhatsApp media servers are unreachable."}},
      {"503 everywhere", true, true, owner, {{kPrimary, {503, ""}}, {kFallback, {503, ""}}},
       {Kind::Transient, "WhatsApp attachment transfer was interrupted. Retrying may succeed."}},
      {"another chat", true, true, "4911@s.whatsapp.net", {},
       {Kind::Permanent, "WhatsApp self-chat can only address the linked owner."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaHosts hosts;
    hosts.answers = c.answers;
    auto client = std::make_shared<WhatsAppClient>(nullptr);
    client->set_identity({{"phone", owner}});
    client->set_connected(c.connected);
    WhatsAppTransportServices services;
    services.load_env = [readable = c.settings_readable]() -> Task<Result<ChannelEnv>> {
      if (!readable) co_return fail("the secret store is locked");
      co_return ChannelEnv{{"WHATSAPP_ENABLED", "true"}};
    };
    services.media.get = hosts.get();
    WhatsAppTransport transport({"whatsapp", owner, "+15550102"}, client, true, services);
    RemoteMessage message{.conversation_key = c.chat, .sender_id = c.chat, .is_self_chat = true};
    chat::RemoteAttachment attachment;
    attachment.source = source;
    fs::remove(staging());
    AttachmentFetch fetched = run_current_thread(transport.fetch_attachment(message, attachment, staging(), {}));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(static_cast<int>(fetched.error().kind), static_cast<int>(c.expected.kind));
    EXPECT_EQ(fetched.error().message, c.expected.message);
  }
}

TEST(WhatsAppMediaAddresses, OnlyPublicAddressesAreContacted) {
  for (const char* refused : {"10.0.0.5", "127.0.0.1", "100.64.1.1", "169.254.1.1", "172.16.0.1", "192.0.2.1",
                              "192.168.1.1", "198.18.0.1", "198.51.100.1", "203.0.113.1", "224.0.0.1", "255.255.255.255",
                              "0.1.2.3", "::", "::1", "ff02::1", "fd00::1", "fe80::1", "fec0::1", "2001:db8::1",
                              "64:ff9b:1::1", "::ffff:10.0.0.1", "::10.0.0.1", "64:ff9b::a00:1", "2002:a00:1::",
                              "2001:0:0:0:0:0:f5ff:fffe", "not an address"}) {
    EXPECT_TRUE(whatsapp_media_address_refused(refused)) << refused;
  }
  for (const char* allowed : {"157.240.1.1", "8.8.8.8", "2a03:2880::1", "::ffff:8.8.8.8", "2002:808:808::"}) {
    EXPECT_FALSE(whatsapp_media_address_refused(allowed)) << allowed;
  }
}

TEST(WhatsAppMediaAddresses, AMediaHostResolvingToLoopbackIsRefusedWhenItsSocketOpens) {
  // The real GET: the fixed address is handed to the socket check, which refuses it before any connect.
  MediaGet get = curl_media_get({.resolve = {"mmg.whatsapp.net:443:127.0.0.1"}});
  bool body = false;
  auto sent = get(kPrimary, std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                  [&](int, ByteView piece) {
                    body = body || !piece.empty();  // an empty piece is the client waiting
                    return true;
                  });
  EXPECT_EQ(sent.kind, MediaGetOutcome::Kind::send_failed);
  EXPECT_FALSE(body);
}

TEST(WhatsAppMediaAddresses, AHostWithOnePrivateAddressAmongPublicOnesIsNotContacted) {
  // A mixed answer fails the resolution as a whole: no connection is tried, not even to the public address.
  for (std::vector<std::string> answer : {std::vector<std::string>{"157.240.1.1", "10.0.0.5"},
                                          std::vector<std::string>{"::1", "2a03:2880::1"}, std::vector<std::string>{}}) {
    std::vector<std::string> asked;
    MediaGet get = curl_media_get({.resolve = {}, .lookup = [&](const std::string& host) -> Result<std::vector<std::string>> {
      asked.push_back(host);
      return answer;
    }});
    bool called = false;
    auto sent = get(kPrimary, std::chrono::milliseconds(2000), std::chrono::milliseconds(2000), [&](int, ByteView) {
      called = true;
      return false;
    });
    EXPECT_EQ(sent.kind, MediaGetOutcome::Kind::send_failed);
    EXPECT_FALSE(called);
    EXPECT_EQ(asked, std::vector<std::string>{"mmg.whatsapp.net"});
  }
}

}  // namespace
}  // namespace tavrin::channels::inbound
