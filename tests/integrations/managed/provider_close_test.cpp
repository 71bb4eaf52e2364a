// Closing a connection's running connection to its provider within its bound.
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "integrations/managed/provider_client.hpp"

namespace tavrin::integrations::managed {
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

TEST(CloseProviderSession, ASessionStillClosingAtItsBoundIsTold) {
  AsyncEvent release;
  std::string text;
  run_current_thread([&]() -> Task<void> {
    // Named before the call: the await must not share a full expression with temporaries.
    auto executor = co_await boost::asio::this_coro::executor;
    auto session = mcp::client::ClientSession::start(std::make_unique<SlowToClose>(release), mcp::client::PeerInfo{},
                                                     mcp::client::ClientIdentity{}, 0, mcp::CancellationSignal(), executor);
    ProviderClient client(session);
    ProviderClientTimings timings;
    timings.shutdown_wait = std::chrono::milliseconds(1);
    Status closed = co_await close_provider_session(client, timings);
    text = closed ? "closed" : closed.error().what();
    EXPECT_FALSE(client.usable());
    Status again = co_await close_provider_session(client, timings);
    EXPECT_TRUE(again) << "nothing is left to close";
    release.set();
    Status ended = co_await session->close_within(std::chrono::seconds(30));
    EXPECT_TRUE(ended) << "the loop ends once its connection has closed";
  }());
  EXPECT_EQ(text, "Integration session is still closing. Try again shortly.");
}

}  // namespace
}  // namespace tavrin::integrations::managed
