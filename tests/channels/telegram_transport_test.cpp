// The Telegram transport the workers call, against the Bot API fake reached under its public host name:
// the chat checks against the stored settings, the send outcomes, the file fetch through getFile and the
// download rules (locations, public addresses, size), with the resolver as the one seam.
#include "channels/inbound/telegram.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channels/inbound/http_transport.hpp"
#include "channels/status/integrations.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/fake_telegram.hpp"
#include "support/loopback_port.hpp"
#include "support/memory_secret_store.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::channels {
namespace {

using nlohmann::json;
using Kind = AttachmentFetchFailure::Kind;

class TelegramTransportTest : public ::testing::Test {
 protected:
  test::FakeTelegram telegram;
  const HttpEnvironment trust{.extra_ca_file = telegram.ca_file()};
  std::shared_ptr<test::MemorySecretStore> store = std::make_shared<test::MemorySecretStore>();
  test::TempDir folder{"tavrin-telegram-files"};

  std::shared_ptr<TelegramTransport> transport(std::string token = "123:abc") {
    HttpClientConfig config;
    config.environment = trust;
    config.fixed_addresses.push_back({"api.telegram.org", 443, "127.0.0.1", telegram.port()});
    auto api = HttpClient::create(std::move(config));
    EXPECT_TRUE(api);
    // The seam: the test's resolver approves the fake, which the public-address rule would refuse.
    AttachmentClient attachments{.resolve = [port = telegram.port()](std::string host) -> Task<Result<std::vector<ResolvedAddress>>> {
      if (host != "api.telegram.org") co_return fail("unexpected host " + host, "connect");
      co_return std::vector<ResolvedAddress>{{"127.0.0.1", port}};
    }, .endpoints = {.http = trust}};
    return std::make_shared<TelegramTransport>(std::move(token), "123", "tavrin_test_bot", *api, attachments,
                                               channel_settings_on(store));
  }

  static RemoteMessage from_chat(std::string chat) {
    RemoteMessage message;
    message.conversation_key = std::move(chat);
    return message;
  }
};

TEST_F(TelegramTransportTest, ChatsAreCheckedAgainstTheStoredTokenHomeChatAndAllowList) {
  auto bot = transport();
  auto check = [&](std::string chat) -> std::string {
    InboundCheck answer = run_current_thread(bot->check_inbound(from_chat(chat)));
    if (std::holds_alternative<InboundAllowed>(answer)) return "allowed";
    if (auto* refused = std::get_if<InboundRefused>(&answer)) return refused->reason;
    return "unavailable: " + std::get<InboundUnavailable>(answer).message;
  };
  EXPECT_EQ(check("1"), kTelegramDestinationChanged) << "no stored document: no token";
  store->values["channels.env"] = "TELEGRAM_ALLOWED_USERS=1, 2\n";
  store->values["channels.config"] = "platforms:\n  telegram:\n    token: ' 123:abc '\n    home_channel:\n      chat_id: 3\n";
  for (const char* chat : {"1", "2", "3"}) EXPECT_EQ(check(chat), "allowed") << chat;
  EXPECT_EQ(check("4"), kTelegramDestinationChanged);
  EXPECT_EQ(check(" 1"), kTelegramDestinationChanged) << "the chat id itself is not trimmed";
  EXPECT_EQ(run_current_thread(bot->check_chat_authorization("4")), std::string(kTelegramDestinationChanged));
  EXPECT_EQ(run_current_thread(bot->check_chat_authorization("3")), std::nullopt);
  EXPECT_EQ(run_current_thread(transport("999:new")->check_chat_authorization("3")), std::string(kTelegramDestinationChanged))
      << "another stored token changes every chat, the home chat too";
  store->broken_reads = true;
  EXPECT_EQ(check("1"), "unavailable: " + std::string(kTelegramSettingsUnavailable));
}

TEST_F(TelegramTransportTest, SendsMapTheServicesAnswers) {
  auto bot = transport();
  auto send = [&] { return run_current_thread(bot->send({"d1", "42", "hello", std::nullopt})); };
  auto accepted = send();
  ASSERT_TRUE(std::holds_alternative<SendAccepted>(accepted));
  EXPECT_EQ(std::get<SendAccepted>(accepted).evidence, "provider_accepted");
  EXPECT_EQ(telegram.requests("sendMessage").at(0).body, R"({"chat_id":"42","text":"hello"})");

  telegram.script("sendMessage", {.status = 200, .body = R"({"ok":true})"});
  telegram.script("sendMessage", {.status = 429, .headers = {{"Retry-After", "7"}}, .body = R"({"ok":false,"parameters":{"retry_after":2}})"});
  telegram.script("sendMessage", {.status = 502, .body = "bad gateway"});
  telegram.script("sendMessage", {.status = 400, .body = R"({"ok":false,"description":"Bad Request"})"});
  auto unknown = send();
  EXPECT_EQ(std::get<SendUnknown>(unknown).error, "Telegram accepted a message without a receipt ID");
  auto limited = send();
  EXPECT_TRUE(std::get<SendRejected>(limited).retryable);
  EXPECT_EQ(std::get<SendRejected>(limited).retry_after, 7u);
  EXPECT_EQ(std::get<SendUnknown>(send()).error, "The messaging service returned HTTP 502 Bad Gateway");
  EXPECT_EQ(std::get<SendRejected>(send()).error, "The messaging service rejected the message (HTTP 400 Bad Request)");
  run_current_thread(transport()->show_typing("42"));
  EXPECT_EQ(telegram.requests("sendChatAction").at(0).body, R"({"action":"typing","chat_id":"42"})");
}

// A reply cut inside a character, or a chat id from a damaged row, must not end the send with an exception.
TEST_F(TelegramTransportTest, TextThatIsNotUtf8IsSentWithReplacementCharacters) {
  auto bot = transport();
  auto sent = run_current_thread(bot->send({"d1", "42", "caf\xc3", std::nullopt}));
  EXPECT_TRUE(std::holds_alternative<SendAccepted>(sent));
  EXPECT_EQ(telegram.requests("sendMessage").at(0).body, "{\"chat_id\":\"42\",\"text\":\"caf\xef\xbf\xbd\"}");
  run_current_thread(bot->show_typing("4\xff"));
  EXPECT_EQ(telegram.requests("sendChatAction").size(), 1u);
}

TEST_F(TelegramTransportTest, AFileIsFetchedThroughGetFileIntoTheStagingFile) {
  store->values["channels.config"] = "platforms:\n  telegram:\n    token: 123:abc\n    home_channel:\n      chat_id: 42\n";
  const std::string limit_sized(kChannelAttachmentMaxBytes, 'x');
  telegram.put_file("f1", "documents/file_1.txt", "report body");
  telegram.put_file("big", "documents/big.bin", limit_sized + "y");
  telegram.put_file("exact", "documents/exact.bin", limit_sized);
  telegram.put_file("odd", "../secrets", "no");
  auto bot = transport();
  auto fetch = [&](std::string file_id, std::string name, std::optional<std::uint64_t> declared = std::nullopt) {
    chat::RemoteAttachment attachment;
    attachment.declared_size = declared;
    attachment.source = json{{"fileId", file_id}};
    return run_current_thread(bot->fetch_attachment(from_chat("42"), attachment, folder.path() / name, CancelToken()));
  };
  ASSERT_TRUE(fetch("f1", "a.txt")) << fetch("f1", "again.txt").error().message;
  std::ifstream staged(folder.path() / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(staged), {}), "report body");
  EXPECT_EQ(telegram.requests("getFile").at(0).target, "/bot123:abc/getFile?file_id=f1");

  EXPECT_EQ(fetch("f1", "a.txt").error(), (AttachmentFetchFailure{Kind::Transient, "Could not stage the attachment."}));
  EXPECT_TRUE(fetch("exact", "exact.bin"));
  EXPECT_EQ(fetch("big", "big.bin").error().kind, Kind::TooLarge) << "getFile's size is over the limit";
  const std::size_t lookups = telegram.requests("getFile").size();
  EXPECT_EQ(fetch("f1", "b.txt", kChannelAttachmentMaxBytes + 1).error().kind, Kind::TooLarge);
  EXPECT_EQ(telegram.requests("getFile").size(), lookups) << "a declared size over the limit asks nothing";
  EXPECT_EQ(fetch("odd", "c").error(), (AttachmentFetchFailure{Kind::Permanent, "Telegram returned an invalid file path."}));
  EXPECT_EQ(fetch("missing", "d").error().kind, Kind::Permanent);
  auto refused = run_current_thread(bot->fetch_attachment(from_chat("7"), {}, folder.path() / "e", CancelToken()));
  EXPECT_EQ(refused.error(), (AttachmentFetchFailure{Kind::Permanent, std::string(kTelegramDestinationChanged)}));
}

TEST(AttachmentLocation, OnlyThePlatformsHostsOverHttpsOn443WithTheirPaths) {
  const std::string outside = "The attachment location is outside the messaging provider.";
  struct Case {
    AttachmentPlatform platform;
    std::string url;
    std::string answer;  // the normalised address, or the refusal
  };
  const std::vector<Case> cases = {
      {AttachmentPlatform::Telegram, "https://api.telegram.org/file/bot1:a/docs/x.pdf?v=1", "https://api.telegram.org/file/bot1:a/docs/x.pdf?v=1"},
      {AttachmentPlatform::Telegram, "https://API.Telegram.org:443/file/bot1:a/x", "https://api.telegram.org/file/bot1:a/x"},
      {AttachmentPlatform::Telegram, "http://api.telegram.org/file/bot1:a/x", outside},
      {AttachmentPlatform::Telegram, "https://api.telegram.org:8443/file/bot1:a/x", outside},
      {AttachmentPlatform::Telegram, "https://user@api.telegram.org/file/bot1:a/x", outside},
      {AttachmentPlatform::Telegram, "https://:secret@api.telegram.org/file/bot1:a/x", outside},
      // Empty user information names no one: admitted, and left out of the address handed on.
      {AttachmentPlatform::Telegram, "https://@api.telegram.org/file/bot1:a/x", "https://api.telegram.org/file/bot1:a/x"},
      {AttachmentPlatform::Telegram, "https://:@api.telegram.org/file/bot1:a/x", "https://api.telegram.org/file/bot1:a/x"},
      {AttachmentPlatform::Telegram, "https://api.telegram.org/file/bot1:a/x#", outside},
      {AttachmentPlatform::Telegram, "https://api.telegram.org/file/bot1:a/../../bot1:a/getMe", outside},
      {AttachmentPlatform::Telegram, "https://api.telegram.org/file/bot1:a/%2e%2e/%2E%2E/admin", outside},
      {AttachmentPlatform::Telegram, "https://api.telegram.org/file/bot1:a/./x/../y", "https://api.telegram.org/file/bot1:a/y"},
      {AttachmentPlatform::Discord, "https://cdn.discordapp.com/attachments/1/2/a.png", "https://cdn.discordapp.com/attachments/1/2/a.png"},
      {AttachmentPlatform::Discord, "https://cdn.discordapp.com/avatars/1.png", outside},
      {AttachmentPlatform::Slack, "https://files.slack.com/files-pri/T1/a.txt", "https://files.slack.com/files-pri/T1/a.txt"},
      {AttachmentPlatform::Telegram, "not a url", "The provider returned an invalid attachment location."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto checked = check_attachment_location(c.platform, c.url);
    EXPECT_EQ(checked ? *checked : checked.error().message, c.answer);
  }
}

TEST(AttachmentLocation, PrivateAndSpecialAddressesAreRefused) {
  for (const char* refused : {"10.0.0.1", "127.0.0.1", "100.64.0.1", "169.254.1.1", "172.16.0.1", "192.168.1.1", "198.18.0.1",
                              "203.0.113.9", "224.0.0.1", "255.255.255.255", "0.0.0.0", "::1", "::", "::ffff:127.0.0.1",
                              "64:ff9b::a00:1", "64:ff9b:1::1", "2002:c0a8:101::", "2001:0:4136:e378:8000:63bf:3f57:fefe",
                              "fe80::1", "fec0::1", "fc00::1", "ff02::1", "2001:db8::1", "not an address"}) {
    EXPECT_TRUE(is_refused_address(refused)) << refused;
  }
  for (const char* public_address : {"8.8.8.8", "100.128.0.1", "192.0.0.1", "2606:4700::1111", "2002:808:808::"}) {
    EXPECT_FALSE(is_refused_address(public_address)) << public_address;
  }
  auto resolved = run_current_thread(public_address_resolver()("localhost"));
  ASSERT_FALSE(resolved) << "loopback is refused for downloads";
  EXPECT_EQ(resolved.error().what(), "Attachment host did not resolve to public addresses");
}

// The system resolver cannot be interrupted, yet its limit ends the resolution while the look-up still hangs,
// with the runtime's time-out. The look-up waits for the test (a broken limit is caught by its own bounded wait).
TEST(AttachmentLocation, TheLookUpLimitEndsAHangingLookUp) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  PublicAddressLookup hanging;
  hanging.limit = std::chrono::milliseconds(20);
  hanging.lookup = [released, answered](const std::string&) -> Result<std::vector<ResolvedAddress>> {
    (void)released.wait_for(std::chrono::seconds(5));
    answered->store(true);
    return std::vector<ResolvedAddress>{{"8.8.8.8", 443}};
  };
  const AttachmentResolver resolve = public_address_resolver(std::move(hanging));
  run_current_thread([&]() -> Task<void> {
    auto resolved = co_await resolve("cdn.discordapp.com");
    EXPECT_EQ(resolved ? std::string("resolved") : resolved.error().code(), "timeout");
    EXPECT_FALSE(answered->load()) << "the resolution waited for the look-up";
    release.set_value();  // the runtime ends once the look-up has returned
  }());
  EXPECT_TRUE(answered->load());
}

TEST(AttachmentDownload, AnyFailedHostLookUpMeansTheProviderIsUnreachable) {
  // The look-up's own time limit fails with the runtime's time-out, which must not read as a broken transfer.
  for (const char* code : {"timeout", "connect", ""}) {
    SCOPED_TRACE(code);
    test::TempDir staging{"tavrin-attachment-lookup"};
    AttachmentDownload download{.platform = AttachmentPlatform::Discord,
                                .url = "https://cdn.discordapp.com/attachments/1/2/a.png",
                                .bearer_token = std::nullopt,
                                .staging_path = staging.path() / "a.png",
                                .client = {},
                                .stop = {},
                                .deadline = std::chrono::seconds(60)};
    download.client.resolve = [code = std::string(code)](std::string) -> Task<Result<std::vector<ResolvedAddress>>> {
      co_return fail("look-up failed", code);
    };
    auto fetched = run_current_thread(fetch_attachment_with_deadline(std::move(download)));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), (AttachmentFetchFailure{Kind::Unreachable, "The messaging provider is unreachable."}));
    EXPECT_FALSE(std::filesystem::exists(staging.path() / "a.png"));
  }
}

// A Discord CDN stand-in reached through the resolver seam, whose answer lists `addresses` at its port.
struct CdnRig {
  test::FakeHttpServer cdn{{.tls = true, .certificate_hosts = {"cdn.discordapp.com"}}};
  test::TempDir folder{"tavrin-attachment-cdn"};
  std::string ca_file = (folder.path() / "ca.pem").string();

  CdnRig() { std::ofstream(ca_file) << cdn.certificate_pem(); }

  AttachmentDownload download(std::string name, std::vector<std::string> addresses) {
    AttachmentDownload d{.platform = AttachmentPlatform::Discord,
                         .url = "https://cdn.discordapp.com/attachments/1/2/" + name,
                         .bearer_token = std::nullopt,
                         .staging_path = folder.path() / name,
                         .client = {},
                         .stop = {},
                         .deadline = std::chrono::seconds(60)};
    d.client.endpoints.http = HttpEnvironment{.extra_ca_file = ca_file};
    d.client.resolve = [addresses, port = cdn.port()](std::string) -> Task<Result<std::vector<ResolvedAddress>>> {
      std::vector<ResolvedAddress> found;
      for (const std::string& address : addresses) found.push_back({address, port});
      co_return found;
    };
    return d;
  }
};

TEST(AttachmentDownload, EveryApprovedAddressIsTriedInLookUpOrder) {
  CdnRig rig;
  rig.cdn.on("GET", "/attachments/1/2/a.png", {.status = 200, .body = "png bytes"});
  // Nothing listens on 127.0.0.2 at the stand-in's port.
  auto fetched = run_current_thread(fetch_attachment_with_deadline(rig.download("a.png", {"127.0.0.2", "127.0.0.1"})));
  ASSERT_TRUE(fetched) << fetched.error().message;
  std::ifstream staged(rig.folder.path() / "a.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(staged), {}), "png bytes");

  auto unreachable = run_current_thread(fetch_attachment_with_deadline(rig.download("b.png", {"127.0.0.2", "127.0.0.3"})));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), (AttachmentFetchFailure{Kind::Unreachable, "The messaging provider is unreachable."}));
}

// One Slack download with the bot token, every host name reaching the fake server, `ca_file` trusted.
AttachmentFetch fetch_from_slack(const test::FakeHttpServer& slack, std::string url, std::filesystem::path staging,
                                 const std::string& ca_file) {
  AttachmentDownload d{.platform = AttachmentPlatform::Slack,
                       .url = std::move(url),
                       .bearer_token = "xoxb-1",
                       .staging_path = std::move(staging),
                       .client = {},
                       .stop = {},
                       .deadline = std::chrono::seconds(60)};
  d.client.endpoints.http = HttpEnvironment{.extra_ca_file = ca_file};
  d.client.resolve = [port = slack.port()](std::string) -> Task<Result<std::vector<ResolvedAddress>>> {
    co_return std::vector<ResolvedAddress>{{"127.0.0.1", port}};
  };
  return run_current_thread(fetch_attachment_with_deadline(std::move(d)));
}

// Redirects are followed hop by hop, each hop checked against the platform's hosts, and Slack's token goes
// only to the file hosts that need it, never to the edge host a redirect leads to.
TEST(AttachmentDownload, RedirectsAreCheckedHopByHopAndTheTokenStaysWithTheFileHost) {
  test::FakeHttpServer slack{{.tls = true, .certificate_hosts = {"files.slack.com", "files-edge.slack.com"}}};
  test::TempDir folder{"tavrin-attachment-redirects"};
  const std::string ca_file = (folder.path() / "ca.pem").string();
  std::ofstream(ca_file) << slack.certificate_pem();
  auto to = [](std::string location) { return test::FakeReply{.status = 302, .headers = {{"Location", std::move(location)}}}; };
  slack.on("GET", "/files-pri/T1-F1/a.txt", to("https://files-edge.slack.com/T1/F1/a.txt"));
  slack.on("GET", "/T1/F1/a.txt", {.status = 200, .body = "slack bytes"});
  slack.on("GET", "/files-pri/away", to("https://example.com/files-pri/x"));
  slack.on("GET", "/files-pri/none", {.status = 302});
  for (int i = 0; i < 4; ++i) slack.on("GET", "/files-pri/hop" + std::to_string(i), to("/files-pri/hop" + std::to_string(i + 1)));
  slack.on("GET", "/files-pri/hop4", {.status = 200, .body = "four"});
  slack.on("GET", "/files-pri/skip1", to("https://files.slack.com/files-pri/hop2"));

  auto fetch = [&](std::string path, std::string name) {
    return fetch_from_slack(slack, "https://files.slack.com" + path, folder.path() / name, ca_file);
  };

  auto edge = fetch("/files-pri/T1-F1/a.txt", "a.txt");
  ASSERT_TRUE(edge) << edge.error().message;
  std::ifstream staged(folder.path() / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(staged), {}), "slack bytes");
  auto seen = slack.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer xoxb-1");
  EXPECT_EQ(seen[1].path, "/T1/F1/a.txt");
  EXPECT_EQ(seen[1].header("Authorization"), std::nullopt) << "the edge host never sees the token";

  const AttachmentFetchFailure outside{Kind::Permanent, "The attachment location is outside the messaging provider."};
  EXPECT_EQ(fetch("/files-pri/away", "b").error(), outside);
  EXPECT_EQ(fetch("/files-pri/none", "c").error(), (AttachmentFetchFailure{Kind::Permanent, "Invalid attachment redirect."}));
  EXPECT_TRUE(fetch("/files-pri/skip1", "d")) << "three redirects are followed";
  EXPECT_EQ(fetch("/files-pri/hop0", "e").error(), (AttachmentFetchFailure{Kind::Permanent, "Too many attachment redirects."}));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "e"));
}

// Slack answers a request without files:read with its sign-in page: a declared HTML type, or an HTML start
// after leading blanks when no text type is declared, is refused before anything is kept.
TEST(AttachmentDownload, SlackSignInPagesAreRefusedAndTextFilesKept) {
  test::FakeHttpServer slack{{.tls = true, .certificate_hosts = {"files.slack.com"}}};
  test::TempDir folder{"tavrin-attachment-slack-pages"};
  const std::string ca_file = (folder.path() / "ca.pem").string();
  std::ofstream(ca_file) << slack.certificate_pem();
  const std::string page = " \t\r\n<!DOCTYPE HTML><html><body>Sign in</body></html>";
  slack.on("GET", "/files-pri/T1-F1/typed", {.status = 200, .headers = {{"Content-Type", "TEXT/HTML; charset=utf-8"}}, .body = "x"});
  slack.on("GET", "/files-pri/T1-F1/untyped", {.status = 200, .body = page});
  slack.on("GET", "/files-pri/T1-F1/plain", {.status = 200, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = page});

  auto fetch = [&](std::string name) {
    return fetch_from_slack(slack, "https://files.slack.com/files-pri/T1-F1/" + name, folder.path() / name, ca_file);
  };

  EXPECT_EQ(fetch("typed").error(),
            (AttachmentFetchFailure{Kind::Permanent, "Slack file access requires files:read permission. Update the Slack "
                                                     "connection and send the file again."}));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "typed"));
  EXPECT_EQ(fetch("untyped").error(),
            (AttachmentFetchFailure{Kind::Permanent, "Slack returned a sign-in page instead of the file. Check "
                                                     "files:read permission and file access."}));
  auto plain = fetch("plain");
  ASSERT_TRUE(plain) << plain.error().message;
  std::ifstream staged(folder.path() / "plain");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(staged), {}), page);
}

// Without a declared length the limit holds on the bytes received: the piece that crosses it is not written.
TEST(AttachmentDownload, AnUndeclaredBodyOverTheLimitIsCutBeforeTheCrossingPiece) {
  CdnRig rig;
  rig.cdn.on("GET", "/attachments/1/2/exact.bin", {.chunks = {std::string(kChannelAttachmentMaxBytes - 4, 'a'), "bcde"}});
  rig.cdn.on("GET", "/attachments/1/2/over.bin", {.chunks = {std::string(kChannelAttachmentMaxBytes - 4, 'a'), "bcdef"}});
  auto exact = run_current_thread(fetch_attachment_with_deadline(rig.download("exact.bin", {"127.0.0.1"})));
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(std::filesystem::file_size(rig.folder.path() / "exact.bin"), kChannelAttachmentMaxBytes);
  auto over = run_current_thread(fetch_attachment_with_deadline(rig.download("over.bin", {"127.0.0.1"})));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::TooLarge);
  EXPECT_LT(std::filesystem::file_size(rig.folder.path() / "over.bin"), kChannelAttachmentMaxBytes);
}

// A loopback server that answers every connection with one reply written byte for byte, for heads the
// scripted server would frame itself (its own Content-Length).
class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    EXPECT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  RawReplyServer(const RawReplyServer&) = delete;
  RawReplyServer& operator=(const RawReplyServer&) = delete;
  // Shutting the listener down wakes the blocked accept.
  ~RawReplyServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    server_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      for (std::size_t sent = 0; sent < reply_.size();) {
        const ssize_t n = ::write(fd, reply_.data() + sent, reply_.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  std::string reply_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread server_;
};

// A metadata reply's declared length is a number: leading zeros do not make it large, only a value over
// the limit does (saturating, however many digits).
TEST(AttachmentMetadata, TheDeclaredLengthIsReadAsANumber) {
  const std::string at_limit = "\"" + std::string(kAttachmentMetadataMaxBytes - 2, 'x') + "\"";
  struct Case {
    std::string length;
    std::string body;
    bool refused;
  };
  const std::vector<Case> cases{
      {"00000007", R"({"a":1})", false},
      {"0000000000001048576", at_limit, false},
      {"1048577", "", true},
      {"0000000000001048577", "", true},
      {"99999999999999999999999", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    RawReplyServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + c.length +
                          "\r\nConnection: close\r\n\r\n" + c.body);
    AttachmentClient client{.resolve = [port = server.port()](std::string) -> Task<Result<std::vector<ResolvedAddress>>> {
      co_return std::vector<ResolvedAddress>{{"127.0.0.1", port}};
    }};
    auto read = run_current_thread(
        read_attachment_metadata(client, "http://127.0.0.1:" + std::to_string(server.port()) + "/file", CancelToken()));
    if (c.refused) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), (AttachmentFetchFailure{Kind::Permanent, "Attachment metadata is too large."}));
    } else {
      ASSERT_TRUE(read) << read.error().message;
      const json expected = c.body.size() == 7 ? json{{"a", 1}} : json(c.body.substr(1, c.body.size() - 2));
      EXPECT_EQ(*read, expected);
    }
  }
}

// A reply whose head or next piece does not come within the read limit ends the download long before its
// overall limit.
TEST(AttachmentDownload, AStalledReplyEndsAtTheReadLimit) {
  CdnRig rig;
  auto gate = std::make_shared<test::FakeGate>();
  rig.cdn.on("GET", "/attachments/1/2/body.bin", {.chunks = {"first", "never"}, .hold_after_first_chunk = gate});
  rig.cdn.on("GET", "/attachments/1/2/head.bin", {.status = 200, .body = "late", .delay = std::chrono::seconds(30)});
  for (const char* name : {"body.bin", "head.bin"}) {
    SCOPED_TRACE(name);
    AttachmentDownload download = rig.download(name, {"127.0.0.1"});
    download.client.connect_timeout = std::chrono::milliseconds(400);
    download.client.read_timeout = std::chrono::milliseconds(100);
    download.deadline = std::chrono::seconds(20);
    auto fetched = run_current_thread(fetch_attachment_with_deadline(std::move(download)));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), (AttachmentFetchFailure{Kind::Transient, "The attachment transfer was interrupted."}));
  }
  gate->open();
}

TEST(MessagingReplies, RetryAfterAndStatusTexts) {
  EXPECT_EQ(retry_after_value("7"), 7u);
  EXPECT_EQ(retry_after_value("+5"), 5u);
  for (const char* none : {"5s", "-1", "+", "", "Wed, 21 Oct 2015 07:28:00 GMT", "99999999999999999999"}) {
    EXPECT_EQ(retry_after_value(none), std::nullopt) << none;
  }
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// A loopback listener whose queue of connections not yet accepted is full, so that a further connect is
// never answered and runs into its time-out.
class FullListener {
 public:
  FullListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listen_fd_, 0), 0);
    EXPECT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      static_cast<void>(::connect(fd, reinterpret_cast<sockaddr*>(&address), length));
      fillers_.push_back(fd);
    }
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

Task<TransportSendResult> send_outcome(HttpClient client, std::string url, std::chrono::milliseconds timeout) {
  HttpClientRequest request("POST", std::move(url));
  request.timeout = timeout;
  auto answer = co_await read_json_response(co_await client.open(std::move(request)));
  if (answer) co_return provider_accepted_receipt("answered");
  co_return std::move(answer.error());
}

// A delivery that sent nothing (refused, out of time before the connection was made, or a failed TLS
// handshake) is not dispatched and may go again; one that failed after its request went out may have been
// delivered. Through curl and through a connection lane alike. Its text is the failure's own, without the
// request's address.
TEST(MessagingReplies, OnlyAFailureBeforeAnyByteWasSentMeansNotDispatched) {
  using namespace std::chrono_literals;
  test::FakeHttpServer plain;
  test::FakeReply slow;
  slow.delay = 10s;
  plain.on("POST", "/slow", slow);
  FullListener full;
  const std::string plain_origin = "127.0.0.1:" + std::to_string(plain.port());
  struct Case {
    const char* name;
    std::string url;
    bool dispatched;
    // Only the request that goes unanswered ends at its limit; the others end by themselves, and a short
    // limit would overtake them on a loaded machine (a handshake cut by the limit may have sent bytes).
    std::chrono::milliseconds timeout = 60s;
  };
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/x", false},
      {"connect time-out", "http://127.0.0.1:" + std::to_string(full.port()) + "/x", false},
      {"TLS handshake with a server that speaks none", "https://" + plain_origin + "/slow", false},
      {"no answer after the request", "http://" + plain_origin + "/slow", true, 300ms},
  };
  for (const bool lane : {false, true}) {
    HttpClientConfig config{.connect_timeout = 100ms};
    config.loopback_lanes = lane;
    auto client = HttpClient::create(std::move(config));
    ASSERT_TRUE(client) << client.error().what();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (lane ? " on a lane" : " through curl"));
      std::optional<TransportSendResult> outcome;
      auto record = [](Task<TransportSendResult> task, std::optional<TransportSendResult>& out) -> Task<void> {
        out.emplace(co_await std::move(task));
      };
      const Executor where = lane ? Runtime::connection_executor(Runtime::global().executor())
                                  : Runtime::global().executor();
      spawn_with_handle(where, record(send_outcome(*client, c.url, c.timeout), outcome)).join_blocking();
      ASSERT_TRUE(outcome);
      std::string text;
      if (c.dispatched) {
        const auto* unknown = std::get_if<SendUnknown>(&*outcome);
        ASSERT_NE(unknown, nullptr) << outcome->index();
        text = unknown->error;
      } else {
        const auto* unsent = std::get_if<SendNotDispatched>(&*outcome);
        ASSERT_NE(unsent, nullptr) << outcome->index();
        text = unsent->error;
      }
      // The delivery's error tells the failure, not the request's method and address.
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(text.find("POST"), std::string::npos) << text;
      EXPECT_EQ(text.find("://"), std::string::npos) << text;
    }
  }
}

// A live check whose connection cannot be made in time timed out, like one whose answer is late; it did
// not fail.
TEST(ChannelProbe, AConnectionNotMadeInTimeIsATimeOut) {
  using namespace std::chrono_literals;
  FullListener full;
  // The program's bot hosts are a closed loopback port in tests; this client takes them to the full listener.
  auto client = HttpClient::create(
      {.connect_timeout = 100ms, .fixed_addresses = {{"127.0.0.1", 9, "127.0.0.1", full.port()}}});
  ASSERT_TRUE(client) << client.error().what();
  using status::HeartbeatAge;
  using Probe = Task<json> (*)(std::pair<HeartbeatAge, std::int64_t>, std::optional<std::string>, HttpClient);
  for (Probe probe : {Probe(status::probe_telegram), Probe(status::probe_discord), Probe(status::probe_slack)}) {
    EXPECT_EQ(run_current_thread(probe({HeartbeatAge::fresh, 1}, "123:abc", *client)).dump(),
              R"({"detail":null,"detail_code":"probe_timed_out","error":null,"status":"timed_out"})");
  }
}

}  // namespace
}  // namespace tavrin::channels
