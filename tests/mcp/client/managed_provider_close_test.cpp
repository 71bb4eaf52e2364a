// Closing a connection's running connection to its provider within its bound.
#include <deque>
#include <functional>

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

// A client whose session is the only holder of a SlowToClose connection.
ProviderClient slow_to_close_client(AsyncEvent release, const Executor& executor) {
  auto session = mcp::client::ClientSession::start(std::make_unique<SlowToClose>(std::move(release)),
                                                   mcp::client::PeerInfo{}, mcp::client::ClientIdentity{}, 0,
                                                   CancellationSignal(), executor);
  return ProviderClient(std::move(session));
}

TEST(CloseProviderSession, AShutdownStillRunningAtItsBoundIsWaitedForAgainByTheNextClose) {
  AsyncEvent release;
  std::vector<std::string> texts;
  run_current_thread([&]() -> Task<void> {
    // Named before the call: the await must not share a full expression with temporaries.
    auto executor = co_await boost::asio::this_coro::executor;
    ProviderClient client = slow_to_close_client(release, executor);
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

// A caller that stops waiting for a shutdown leaves it running and known: the next close waits for it again.
TEST(CloseProviderSession, AnAbandonedWaitLeavesTheShutdownForTheNextClose) {
  AsyncEvent release;
  std::vector<std::string> texts;
  run_current_thread([&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    ProviderClient client = slow_to_close_client(release, executor);
    integrations::managed::ProviderClientTimings timings;
    timings.shutdown_wait = std::chrono::milliseconds(30'000);
    auto waiting = close_provider_session(client, timings);
    auto abandoned = co_await with_timeout(std::move(waiting), std::chrono::milliseconds(1));
    texts.push_back(abandoned ? "waited" : abandoned.error().code());
    timings.shutdown_wait = std::chrono::milliseconds(1);
    Status again = co_await close_provider_session(client, timings);
    texts.push_back(again ? "closed" : again.error().what());
    release.set();
    timings.shutdown_wait = std::chrono::milliseconds(30'000);
    Status last = co_await close_provider_session(client, timings);
    texts.push_back(last ? "closed" : last.error().what());
  }());
  EXPECT_EQ(texts, (std::vector<std::string>{"timeout", "Integration session is still closing. Try again shortly.", "closed"}));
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

// A provider that answers each tools/list at once with the page `page` gives for its cursor (null: none).
class PagedProvider final : public mcp::McpTransport {
 public:
  explicit PagedProvider(std::function<nlohmann::json(const nlohmann::json&)> page) : page_(std::move(page)) {}
  Task<std::optional<mcp::McpMessage>> receive() override {
    while (answers_.empty()) {
      Status woken = co_await ready_.wait();
      if (!woken) co_return std::nullopt;
    }
    mcp::McpMessage next{.body = std::move(answers_.front()), .admission = nullptr};
    answers_.pop_front();
    co_return next;
  }
  Task<Status> send(nlohmann::json message) override {
    if (message.value("method", "") == "tools/list") {
      const nlohmann::json params = message.value("params", nlohmann::json::object());
      nlohmann::json answer = page_(params.value("cursor", nlohmann::json()));
      nlohmann::json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
      if (answer.contains("error_code")) {
        reply["error"] = {{"code", answer["error_code"]}, {"message", "no such method"}};
      } else {
        reply["result"] = std::move(answer);
      }
      answers_.push_back(std::move(reply));
      ready_.set();
    }
    co_return Status{};
  }
  Task<void> close() override { co_return; }

 private:
  std::function<nlohmann::json(const nlohmann::json&)> page_;
  std::deque<nlohmann::json> answers_;
  AsyncEvent ready_;
};

// Every page is collected in order; a page the client cannot read fails the listing as a failed page does.
TEST(ListProviderTools, CollectsEveryPageAndWordsAnUnreadablePageAsADiscoveryFailure) {
  using nlohmann::json;
  struct Case {
    const char* name;
    std::function<json(const json&)> page;
    std::string outcome;
  };
  const std::string failed = "Integration tool discovery failed. No tool action was submitted; retry is safe.";
  const Case cases[] = {
      {"three pages",
       [](const json& c) {
         if (c.is_null()) return json{{"tools", {{{"name", "t1"}}}}, {"nextCursor", "a"}};
         if (c == "a") return json{{"tools", {{{"name", "t2"}}, {{"name", "t3"}}}}, {"nextCursor", "b"}};
         return json{{"tools", {{{"name", "t4"}}}}};
       },
       "t1 t2 t3 t4"},
      {"tools that are no list", [](const json&) { return json{{"tools", "t1"}}; }, failed},
      {"a tool that is no object", [](const json&) { return json{{"tools", {"t1"}}}; }, failed},
      {"a cursor that is no text",
       [](const json& c) { return c.is_null() ? json{{"tools", json::array()}, {"nextCursor", 5}} : json{{"tools", json::array()}}; },
       failed},
      {"refused", [](const json&) { return json{{"error_code", -32601}}; },
       "Integration provider returned JSON-RPC error -32601: no such method"},
  };
  for (const Case& c : cases) {
    std::string outcome;
    run_current_thread([&]() -> Task<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      auto session = mcp::client::ClientSession::start(std::make_unique<PagedProvider>(c.page), mcp::client::PeerInfo{},
                                                       mcp::client::ClientIdentity{}, 0, CancellationSignal(), executor);
      ProviderClient client(session);
      session.reset();
      const integrations::managed::ProviderClientTimings timings;
      auto listed = co_await list_provider_tools(client, timings);
      if (listed) {
        for (const json& tool : *listed) outcome += (outcome.empty() ? "" : " ") + tool["name"].get<std::string>();
      } else {
        outcome = listed.error().error_text();
      }
      Status closed = co_await close_provider_session(client, timings);
      EXPECT_TRUE(closed) << c.name;
    }());
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::mcp::client
