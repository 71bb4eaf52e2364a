#include "app/update_transport.hpp"

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/dispatch.hpp"
#include "app_test_support.hpp"
#include "fakes/fake_http_server.hpp"
#include "platform/framework/resources.hpp"

namespace tavrin::app {
namespace {

namespace fw = platform::framework;
using nlohmann::json;
using nlohmann::ordered_json;
using test::FakeHttpServer;

std::string release(std::string_view version, std::optional<std::string_view> notes, std::string_view url) {
  ordered_json doc = ordered_json::object();
  doc["version"] = version;
  if (notes) doc["notes"] = *notes;
  doc["pub_date"] = "2026-12-01T10:00:00Z";
  doc["platforms"]["windows-x86_64"] = {{"signature", "c2ln"}, {"url", "https://example.invalid/w.msi"}};
  doc["platforms"]["linux-x86_64"] = {{"signature", "c2ln"}, {"url", url}};
  return doc.dump();
}

struct Answer {
  bool ok = false;
  ordered_json value;
};

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override { start({.feed_base = feed_.url(), .extra_trust_pem = feed_.certificate_pem()}); }

  // (Re)starts the application, checking the feed `options` name.
  void start(UpdateCheckOptions options) {
    running_.reset();
    fw::AppConfig config = fw::testing::main_window_config();
    config.version = "1.2.0";
    fw::AppBuilder builder(std::move(config));
    builder.bridge(false).invoke_handler(commands::dispatch_desktop_command);
    builder.manage(std::make_shared<UpdateCheckOptions>(std::move(options)));
    auto built = std::move(builder).build();
    ASSERT_TRUE(built) << built.error().what();
    running_.emplace(std::move(*built));
  }

  Answer check() {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto done = answer->get_future();
    running_->handle().invoke("check_app_update", json::object(), [answer](bool ok, const ordered_json& value) {
      answer->set_value(Answer{ok, value});
    });
    return done.get();
  }
  std::shared_ptr<fw::ResourceTable> resources() { return *running_->handle().get_window("main")->resources(); }

  FakeHttpServer feed_{{.tls = true}};
  std::optional<shell_testing::RunningApp> running_;
};

TEST_F(UpdateCheck, OffersANewerReleaseWithAHandleToIt) {
  const std::string document = release("v1.3.0", "Faster start-up.", "https://downloads.example/t-1.3.0.tar.gz");
  feed_.on("GET", "/public/stable/latest.json", {.body = document});

  Answer answer = check();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"currentVersion", "version", "body", "rawJson", "rid"}));
  EXPECT_EQ(answer.value["currentVersion"], "1.2.0");
  EXPECT_EQ(answer.value["version"], "1.3.0");
  EXPECT_EQ(answer.value["body"], "Faster start-up.");
  EXPECT_EQ(answer.value["rawJson"].dump(), document) << "the document as received, members in order";

  auto update = resources()->get<AppUpdate>(answer.value["rid"].get<std::uint32_t>());
  ASSERT_TRUE(update);
  EXPECT_EQ(update->update.download_url, "https://downloads.example/t-1.3.0.tar.gz");
  EXPECT_EQ(update->update.signature, "c2ln");

  auto requests = feed_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/public/stable/latest.json");
}

TEST_F(UpdateCheck, AnswersNullOrFailsAsTheFeedDecides) {
  struct Case {
    std::string name;
    test::FakeReply reply;
    std::optional<ordered_json> answer;  // none: refused with a text containing `error`
    std::string error;
  };
  const std::string https_url = "https://downloads.example/t.tar.gz";
  const std::vector<Case> cases = {
      {"same version", {.body = release("1.2.0", "x", https_url)}, ordered_json(nullptr), ""},
      {"older version", {.body = release("1.1.9", "x", https_url)}, ordered_json(nullptr), ""},
      {"release older than its pre-release", {.body = release("1.2.0-rc.1", "x", https_url)}, ordered_json(nullptr), ""},
      {"nothing published", {.status = 204}, ordered_json(nullptr), ""},
      {"plain HTTP package", {.body = release("1.3.0", "x", "http://downloads.example/t.tar.gz")}, std::nullopt,
       "Update packages must use HTTPS"},
      {"package of another scheme", {.body = release("1.3.0", "x", "ftp://downloads.example/t.tar.gz")}, std::nullopt,
       "Update packages must use HTTPS"},
      {"no entry for this platform",
       {.body = R"({"version":"1.3.0","platforms":{"windows-x86_64":{"url":"https://a.example/x","signature":"s"}}})"},
       std::nullopt, "offers nothing for the platform linux-x86_64"},
      {"not a version", {.body = release("latest", "x", https_url)}, std::nullopt, "invalid version \"latest\""},
      {"not JSON", {.body = "<html>maintenance</html>"}, std::nullopt, "not a JSON object"},
      {"server error", {.status = 503, .body = "{}"}, std::nullopt, "HTTP status 503"},
  };
  for (const Case& c : cases) {
    feed_.on("GET", "/public/stable/latest.json", [reply = c.reply](const test::RecordedRequest&) { return reply; });
    Answer answer = check();
    if (c.answer) {
      ASSERT_TRUE(answer.ok) << c.name << ": " << answer.value.dump();
      EXPECT_EQ(answer.value, *c.answer) << c.name;
    } else {
      ASSERT_FALSE(answer.ok) << c.name;
      ASSERT_TRUE(answer.value.is_string()) << c.name;
      EXPECT_NE(answer.value.get<std::string>().find(c.error), std::string::npos) << c.name << ": " << answer.value;
    }
    EXPECT_EQ(resources()->size(), 0u) << c.name << ": no handle unless an update is offered";
  }
}

TEST_F(UpdateCheck, AReleaseWithoutNotesHasANullBody) {
  feed_.on("GET", "/public/stable/latest.json", {.body = release("2.0.0", std::nullopt, "https://d.example/t")});
  Answer answer = check();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_TRUE(answer.value["body"].is_null());
  EXPECT_EQ(answer.value["version"], "2.0.0");
  EXPECT_TRUE(answer.value.contains("rid"));
}

TEST_F(UpdateCheck, NeverReadsTheFeedOverPlainHttp) {
  FakeHttpServer plain;
  plain.on("GET", "/public/stable/latest.json", {.body = release("9.0.0", "x", "https://d.example/t")});
  start({.feed_base = plain.url()});
  Answer answer = check();
  EXPECT_FALSE(answer.ok) << answer.value.dump();
  EXPECT_TRUE(plain.requests().empty()) << "refused before any connection";
}

TEST_F(UpdateCheck, RefusesAFeedWhoseCertificateIsNotTrusted) {
  start({.feed_base = feed_.url()});
  feed_.on("GET", "/public/stable/latest.json", {.body = release("9.0.0", "x", "https://d.example/t")});
  Answer answer = check();
  EXPECT_FALSE(answer.ok) << answer.value.dump();
}

TEST(UpdateVersions, OrderAsSemanticVersions) {
  struct Case {
    std::string a, b;
    int order;
  };
  for (const Case& c : {Case{"1.2.3", "1.2.3", 0}, Case{"1.2.10", "1.2.9", 1}, Case{"1.10.0", "1.9.99", 1},
                        Case{"1.0.0-alpha", "1.0.0", -1}, Case{"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
                        Case{"1.0.0-beta.2", "1.0.0-beta.11", -1}, Case{"1.0.0-rc.1", "1.0.0-beta.11", 1},
                        Case{"1.0.0-alpha", "1.0.0-alpha.1", -1}, Case{"v2.0.0", "1.9.9", 1},
                        Case{"1.0.0+build.7", "1.0.0", 0}}) {
    auto order = compare_versions(c.a, c.b);
    ASSERT_TRUE(order) << c.a << " " << c.b;
    EXPECT_EQ(*order, c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(*compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
  for (const char* bad : {"1.2", "1.2.3.4", "x.y.z", "1.2.3-", "1.2.3-a..b", "", "1.-2.3"}) {
    EXPECT_FALSE(compare_versions(bad, "1.0.0")) << bad;
  }
}

}  // namespace
}  // namespace tavrin::app
