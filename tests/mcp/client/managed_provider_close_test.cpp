// Closing a connection's running connection to its provider within its bound.
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "mcp/client/managed_provider.hpp"

namespace tavrin::mcp::client {
namespace {

// A provider connection whose input ends when the client stops, and whose own close waits for `release`.
class SlowToClose final : public mcp::McpTransport {
 public:
  explicit SlowToClose(AsyncEvent release) : release_(std::move(release)) {}
  Task<std::optional<mcp::McpMessage>> receive() override {
    Status ended = co_await input_end_.wait();
    (void)ended;
    co_return std::nullopt;
  }
  Task<Status> send(nlohmann::json) override { co_return Status{}; }
  Task<void> close() override {
    Status released = co_await release_.wait();
    (void)released;
  }

 private:
  AsyncEvent release_;
  AsyncEvent input_end_;  // never set: the client's stop ends the wait
};

TEST(CloseProviderSession, AShutdownStillRunningAtItsBoundIsWaitedForAgainByTheNextClose) {
  AsyncEvent release;
  std::vector<std::string> texts;
  run_current_thread([&]() -> Task<void> {
    // Named before the call: the await must not share a full expression with temporaries.
    auto executor = co_await boost::asio::this_coro::executor;
    auto session = mcp::client::ClientSession::start(std::make_unique<SlowToClose>(release), mcp::client::PeerInfo{},
                                                     mcp::client::ClientIdentity{}, 0, CancellationSignal(), executor);
    ProviderClient client(session);
    session.reset();
    integrations::managed::ProviderClientTimings timings;
    timings.shutdown_wait = std::chrono::milliseconds(1);
    auto said = [&](const Status& closed) { texts.push_back(closed ? "closed" : closed.error().what()); };
    said(co_await close_provider_session(client, timings));
    EXPECT_FALSE(client.usable());
    said(co_await close_provider_session(client, timings));  // the same shutdown, still under way
    release.set();
    timings.shutdown_wait = std::chrono::milliseconds(30'000);
    said(co_await close_provider_session(client, timings));  // ends once the connection has closed
    said(co_await close_provider_session(client, timings));  // nothing is left to close
  }());
  EXPECT_EQ(texts, (std::vector<std::string>{"Integration session is still closing. Try again shortly.",
                                             "Integration session is still closing. Try again shortly.", "closed",
                                             "closed"}));
}

// A provider connection that never answers a request and tells the test each message it was given.
class SilentProvider final : public mcp::McpTransport {
 public:
  explicit SilentProvider(std::shared_ptr<std::vector<nlohmann::json>> sent, AsyncEvent notified)
      : sent_(std::move(sent)), notified_(std::move(notified)) {}
  Task<std::optional<mcp::McpMessage>> receive() override {
    Status ended = co_await input_end_.wait();
    (void)ended;
    co_return std::nullopt;
  }
  Task<Status> send(nlohmann::json message) override {
    const bool notice = !message.contains("id");
    sent_->push_back(std::move(message));
    if (notice) notified_.set();
    co_return Status{};
  }
  Task<void> close() override { co_return; }

 private:
  std::shared_ptr<std::vector<nlohmann::json>> sent_;
  AsyncEvent notified_;
  AsyncEvent input_end_;  // never set: the client's stop ends the wait
};

// An abandoned request with a notice tells the provider once, naming the request; one without tells nothing.
TEST(ProviderRequest, AnAbandonedRequestSendsOneCancellationNotice) {
  auto sent = std::make_shared<std::vector<nlohmann::json>>();
  AsyncEvent notified;
  run_current_thread([&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto session = mcp::client::ClientSession::start(std::make_unique<SilentProvider>(sent, notified),
                                                     mcp::client::PeerInfo{}, mcp::client::ClientIdentity{}, 7,
                                                     CancellationSignal(), executor);
    auto plain = session->request("tools/list", nlohmann::json::object());
    auto unanswered = co_await with_timeout(std::move(plain), std::chrono::milliseconds(1));
    EXPECT_FALSE(unanswered);
    auto calling = session->request("tools/call", {{"name", "search"}},
                                    mcp::client::CancelNotice{.reason = "Request cancelled by Tavrin"});
    auto abandoned = co_await with_timeout(std::move(calling), std::chrono::milliseconds(1));
    EXPECT_FALSE(abandoned);
    Status told = co_await notified.wait();
    EXPECT_TRUE(told);
    co_await session->close(std::chrono::seconds(30));
  }());
  ASSERT_EQ(sent->size(), 3u);
  EXPECT_EQ((*sent)[1]["id"], 8);
  EXPECT_EQ((*sent)[2], nlohmann::json::parse(R"({"jsonrpc":"2.0","method":"notifications/cancelled",
                                                  "params":{"requestId":8,"reason":"Request cancelled by Tavrin"}})"));
}

}  // namespace
}  // namespace tavrin::mcp::client
