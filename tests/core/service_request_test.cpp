#include "core/service_request.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"
#include "support/mute_listener.hpp"

namespace tavrin {
namespace {

using nlohmann::json;
using tavrin::test::FakeHttpServer;
using tavrin::test::FakeReply;
using tavrin::test::MuteListener;

class ServiceRequest : public ::testing::Test {
 protected:
  HttpClient client(HttpClientConfig config = {}) const { return *HttpClient::create(std::move(config)); }
  HttpClientRequest get(std::string path) const { return HttpClientRequest("GET", server_.url(path)); }
  FakeHttpServer server_;
};

TEST_F(ServiceRequest, ClassifiesSendFailuresAndRedirects) {
  auto refused = run_current_thread(send_service_request(client(), HttpClientRequest("GET", "http://127.0.0.1:1/x")));
  EXPECT_EQ(refused.error().what(), kServiceUnreachable);

  server_.on("GET", "/slow", FakeReply{.delay = std::chrono::seconds(5)});
  HttpClientRequest slow = get("/slow");
  slow.timeout = std::chrono::milliseconds(100);
  EXPECT_EQ(run_current_thread(send_service_request(client(), std::move(slow))).error().what(), kServiceTimedOut);

  HttpClientRequest bad_header = get("/x");
  bad_header.set_header("X-Bad", "a\r\nb");
  EXPECT_EQ(run_current_thread(send_service_request(client(), std::move(bad_header))).error().what(),
            kServiceRequestFailed);

  server_.on("GET", "/moved", FakeReply{.status = 304});
  EXPECT_EQ(run_current_thread(send_service_request(client(), get("/moved"))).error().what(),
            "Service request failed (HTTP 304)");
  server_.on("GET", "/gone", FakeReply{.status = 404});
  auto gone = run_current_thread(send_service_request(client(), get("/gone")));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status(), 404);
}

TEST_F(ServiceRequest, ATimeOutWhileConnectingIsATimeOut) {
  MuteListener mute;
  ASSERT_NE(mute.port(), 0);
  HttpClientRequest by_request("GET", mute.url("/x"));
  by_request.timeout = std::chrono::milliseconds(100);
  EXPECT_EQ(run_current_thread(send_service_request(client(), std::move(by_request))).error().what(),
            kServiceTimedOut);
  // The connection's own limit runs out in the handshake.
  EXPECT_EQ(run_current_thread(send_service_request(client({.connect_timeout = std::chrono::milliseconds(100)}),
                                                    HttpClientRequest("GET", mute.url("/x"))))
                .error()
                .what(),
            kServiceTimedOut);
}

TEST_F(ServiceRequest, ReadsJsonBodies) {
  server_.on("GET", "/bad", FakeReply{.status = 400, .body = R"({"error":"x"})"});
  auto bad = run_current_thread(send_service_request_json(client(), get("/bad")));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->first, 400);
  EXPECT_EQ(bad->second, (json{{"error", "x"}}));
  server_.on("GET", "/empty", FakeReply{.status = 204});
  EXPECT_EQ(run_current_thread(send_service_request_json(client(), get("/empty"))).error().what(),
            "The service returned an invalid response (HTTP 204)");

  server_.on("GET", "/denied", FakeReply{.status = 401, .body = "{}"});
  EXPECT_EQ(run_current_thread(fetch_service_json(client(), get("/denied"))).error().what(),
            "Service request failed (HTTP 401)");
  for (const char* body : {"<html></html>", R"({"a":1} x)"}) {
    server_.on("GET", "/page", FakeReply{.body = body});
    EXPECT_EQ(run_current_thread(fetch_service_json(client(), get("/page"))).error().what(),
              "The service returned an invalid response")
        << body;
  }
  server_.on("GET", "/ok", FakeReply{.body = R"([1,2])"});
  EXPECT_EQ(run_current_thread(fetch_service_json(client(), get("/ok"))).value(), json::array({1, 2}));
}

TEST_F(ServiceRequest, AnAnswerPastTheCapIsTooLargeAndOneAtItIsRead) {
  const std::string at_cap = "\"" + std::string(kMaxServiceAnswer - 2, 'a') + "\"";
  server_.on("GET", "/at", FakeReply{.body = at_cap});
  server_.on("GET", "/past", FakeReply{.body = at_cap + " "});
  EXPECT_TRUE(run_current_thread(fetch_service_json(client(), get("/at"))));
  EXPECT_EQ(run_current_thread(fetch_service_json(client(), get("/past"))).error().what(), kServiceAnswerTooLarge);
  EXPECT_EQ(run_current_thread(send_service_request_json(client(), get("/past"))).error().what(),
            kServiceAnswerTooLarge);
}

}  // namespace
}  // namespace tavrin
