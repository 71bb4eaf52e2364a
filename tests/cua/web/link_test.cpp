// The hub side's queue, liveness and dispatch, with the clock moved by hand.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/runtime.hpp"
#include "cua/web/link.hpp"
#include "support/manual_clock.hpp"
#include "support/eventually.hpp"

namespace tavrin::cua::web {
namespace {

using namespace std::chrono_literals;

struct LinkFixture {
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::mutex mutex;
  std::vector<std::string> lines;
  std::shared_ptr<BrowserLink> link = BrowserLink::hub_side(BrowserLinkServices{
      .clock = clock,
      .log_line = [this](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
      },
  });
  std::vector<std::string> logged() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

nlohmann::json frame(int id) { return {{"id", id}, {"cmd", "tab_info"}}; }

constexpr std::string_view kExpired = "cua::web: dropping a queued frame whose request already timed out";

TEST(BrowserLinkQueue, KeepsAtMost1024AndCapsLifetimes) {
  LinkFixture f;
  for (int i = 0; i < 1025; ++i) f.link->push_queued_frame(frame(i), 1h);
  EXPECT_EQ(f.link->queued_frames(), 1024u);
  auto first = f.link->pop_live_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame["id"], 1);  // the oldest was dropped
  EXPECT_EQ(first->deadline, f.clock->monotonic_now() + 20s);

  // Putting back into a full queue drops the newest.
  f.link->push_queued_frame(frame(2000), 1s);
  f.link->put_back(std::move(*first));
  EXPECT_EQ(f.link->queued_frames(), 1024u);
  EXPECT_EQ(f.link->pop_live_frame()->frame["id"], 1);
}

TEST(BrowserLinkQueue, ExpiredFramesAreDroppedWithOneLineEach) {
  LinkFixture f;
  f.link->push_queued_frame(frame(1), 0ms);
  f.link->push_queued_frame(frame(2), 1s);
  f.link->push_queued_frame(frame(3), 1s);
  f.clock->advance(1s);
  EXPECT_FALSE(f.link->pop_live_frame());
  EXPECT_EQ(f.link->queued_frames(), 0u);
  EXPECT_EQ(f.logged(), std::vector<std::string>(3, std::string(kExpired)));

  // An in-flight frame that was never delivered comes back to the front.
  f.link->push_queued_frame(frame(4), 5s);
  f.link->push_queued_frame(frame(5), 5s);
  {
    InFlightFrame in_flight(f.link, *f.link->pop_live_frame());
  }
  EXPECT_EQ(f.link->pop_live_frame()->frame["id"], 4);
  f.link->remove_frames_with_id(5);
  EXPECT_EQ(f.link->queued_frames(), 0u);

  // A request of the hub's own takes only its own frames out: a driver's under the same id is another request.
  f.link->push_queued_frame(frame(6), 5s, FrameSender::driver);
  f.link->push_queued_frame(frame(6), 5s);
  f.link->remove_frames_with_id(6);
  ASSERT_EQ(f.link->queued_frames(), 1u);
  EXPECT_EQ(f.link->pop_live_frame()->sender, FrameSender::driver);
}

TEST(BrowserLinkLiveness, PollsCountFiveSecondsAndTheRelaySlotAlways) {
  LinkFixture f;
  EXPECT_FALSE(f.link->browser_channel_connected());
  f.link->note_poll();
  f.clock->advance(4999ms);
  EXPECT_TRUE(f.link->browser_channel_connected());
  f.clock->advance(1ms);
  EXPECT_FALSE(f.link->browser_channel_connected());
  f.link->relay_slot.store(1);
  EXPECT_TRUE(f.link->browser_channel_connected());
}

TEST(BrowserLinkDispatch, RepliesEventsAndTheSink) {
  LinkFixture f;
  auto waiting = f.link->register_pending(7);
  f.link->dispatch_browser_message({{"id", 8}, {"ok", true}});               // nobody waits: dropped
  f.link->dispatch_browser_message({{"id", 7}, {"ok", true}, {"value", 5}});  // invalid: dropped
  f.link->dispatch_browser_message({{"id", 7}, {"ok", true}, {"value", "{\"title\":\"x\"}"}});
  f.link->dispatch_browser_message({{"id", 7}, {"ok", false}});  // a second copy: dropped
  auto reply = run_current_thread(waiting.receive());
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, (Response{7, true, "{\"title\":\"x\"}", std::nullopt}));
  EXPECT_EQ(f.link->pending_requests(), 0u);

  f.link->dispatch_browser_message({{"event", "hello"}, {"browser", "chrome"}, {"version", "test-1"}});
  EXPECT_EQ(f.link->current_browser_name(), "chrome");
  f.link->dispatch_browser_message({{"event", "hello"}});
  EXPECT_EQ(f.link->current_browser_name(), "");

  f.link->dispatch_browser_message({{"event", "status"}, {"state", "capturing"}});  // no sink: logged
  DomSink first = f.link->install_dom_sink();
  DomSink sink = f.link->install_dom_sink();
  EXPECT_TRUE(first->drained());  // installing again closes the first
  f.link->dispatch_browser_message({{"event", "status"}, {"state", "capturing"}});
  f.link->dispatch_browser_message({{"event", "dom"}, {"payload", {{"type", "click"}}}});
  f.link->dispatch_browser_message({{"event", "dom"}});  // no payload: refused
  auto status = sink->try_pop();
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<std::string>(*status), "capturing");
  auto dom = sink->try_pop();
  ASSERT_TRUE(dom);
  EXPECT_EQ(std::get<DomEvent>(*dom).type, "click");
  EXPECT_EQ(std::get<DomEvent>(*dom).url, "");
  EXPECT_FALSE(sink->try_pop());
  EXPECT_EQ(f.logged(), (std::vector<std::string>{"cua::web: extension connected (chrome test-1)",
                                                  "cua::web: extension connected ( )",
                                                  "cua::web: extension status: capturing"}));
}

// Answers the first frame queued on the link, as a relay and the extension would, keeping what was sent.
Task<void> answer_first_frame(std::shared_ptr<BrowserLink> link, nlohmann::json* delivered) {
  if (!co_await test::co_eventually([&] { return link->queued_frames() > 0; }, "a frame queued on the link")) co_return;
  *delivered = link->pop_live_frame()->frame;
  link->dispatch_browser_message({{"id", (*delivered)["id"]}, {"ok", false}, {"error", "no tab"}});
}

// Moves the link's clock by `by` once `count` requests wait on the link.
Task<void> advance_when_waiting(std::shared_ptr<BrowserLink> link, std::shared_ptr<test::ManualClock> clock,
                                std::chrono::nanoseconds by, std::size_t count) {
  if (!co_await test::co_eventually([&] { return link->pending_requests() >= count; }, "the request waiting")) co_return;
  clock->advance(by);
}

// A request whose limit runs out on the link's clock, moved once the request waits.
Task<Result<Response>> request_until_the_clock_moves(std::shared_ptr<BrowserLink> link,
                                                     std::shared_ptr<test::ManualClock> clock,
                                                     std::chrono::nanoseconds limit) {
  spawn(co_await boost::asio::this_coro::executor, advance_when_waiting(link, clock, limit, link->pending_requests() + 1));
  co_return co_await hub_request(link, command::tab_info(), limit);
}

TEST(HubRequest, TakesIdsFromOneAndCarriesTheLimitInMilliseconds) {
  LinkFixture f;
  // No browser: refused before an id is taken.
  auto refused = run_current_thread(hub_request(f.link, command::tab_info(), 5s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "browser connection closed");
  EXPECT_EQ(f.link->peek_next_id(), 1u);

  f.link->relay_slot.store(1);
  const std::pair<std::chrono::nanoseconds, std::uint64_t> limits[] = {{5s, 5000}, {2500ms, 2500}, {2s + 999999ns, 2000}};
  std::uint64_t expected_id = 1;
  for (const auto& [limit, ttl] : limits) {
    nlohmann::json delivered;
    auto requesting = [&]() -> Task<Result<Response>> {
      spawn(co_await boost::asio::this_coro::executor, answer_first_frame(f.link, &delivered));
      co_return co_await hub_request(f.link, command::tab_info(), limit);
    };
    auto reply = run_current_thread(requesting());
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(delivered, (nlohmann::json{{"id", expected_id}, {"ttl_ms", ttl}, {"cmd", "tab_info"}}));
    EXPECT_EQ(reply->id, expected_id++);
    EXPECT_FALSE(reply->ok);  // an "ok" false reply is still a round trip
    EXPECT_EQ(reply->error, "no tab");
  }

  // Timed out while still queued: it leaves the queue and will never reach the browser.
  auto timed_out = run_current_thread(request_until_the_clock_moves(f.link, f.clock, 1ms));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "browser request timed out");
  EXPECT_EQ(f.link->queued_frames(), 0u);
  EXPECT_EQ(f.link->pending_requests(), 0u);
}

// The hub's link counts every request's deadline down with one timer of its own: a short request made
// while a long one waits still ends at its own time, an answer ends a wait before it, and a count-down that
// found nothing left to wait for starts again with the next request.
TEST(HubRequest, TheLinksOneCountDownEndsEachWaitAtItsDeadline) {
  Runtime runtime;
  runtime.start(2);
  LinkFixture f;
  auto link = BrowserLink::hub_side(BrowserLinkServices{.clock = f.clock, .executor = runtime.executor()});
  link->relay_slot.store(1);
  std::promise<Result<Response>> long_wait;
  spawn(runtime.executor(), [](std::shared_ptr<BrowserLink> l, std::promise<Result<Response>>* out) -> Task<void> {
    out->set_value(co_await hub_request(l, command::tab_info(), 1h));
  }(link, &long_wait));
  ASSERT_TRUE(test::eventually([&] { return link->pending_requests() == 1; }));

  for (int i = 0; i < 2; ++i) {
    auto timed_out = run_current_thread(request_until_the_clock_moves(link, f.clock, 1ms));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "browser request timed out");
  }
  EXPECT_EQ(link->pending_requests(), 1u);  // the long one still waits, its frame still queued
  EXPECT_EQ(link->queued_frames(), 1u);
  link->dispatch_browser_message({{"id", 1}, {"ok", true}});
  auto answered = long_wait.get_future().get();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->id, 1u);

  for (int i = 0; i < 2; ++i) {
    auto timed_out = run_current_thread(request_until_the_clock_moves(link, f.clock, 1ms));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "browser request timed out");
  }
  EXPECT_EQ(link->pending_requests(), 0u);
}

// The deadline is read on the link's clock, by the link's count-down and by a request's own timer alike:
// held, it holds the request however often the timer wakes; moved past the limit, it ends it.
Task<void> request_into(std::shared_ptr<BrowserLink> link, std::optional<Result<Response>>* out) {
  out->emplace(co_await hub_request(link, command::tab_info(), 1ms));
}

TEST(HubRequest, TheLinksClockHoldsAndEndsTheWait) {
  for (const bool link_counts_down : {true, false}) {
    boost::asio::io_context loop;
    LinkFixture f;
    auto link = BrowserLink::hub_side(
        BrowserLinkServices{.clock = f.clock, .executor = link_counts_down ? loop.get_executor() : Executor{}});
    link->relay_slot.store(1);
    std::optional<Result<Response>> reply;
    spawn(loop.get_executor(), request_into(link, &reply));
    loop.run_for(30ms);  // many times the limit on the steady clock
    EXPECT_FALSE(reply) << link_counts_down;
    EXPECT_EQ(link->pending_requests(), 1u) << link_counts_down;
    f.clock->advance(1ms);
    // A guard only: the loop ends once the request has, as nothing of it is left waiting.
    loop.run_for(30s);
    EXPECT_TRUE(loop.stopped()) << link_counts_down;
    ASSERT_TRUE(reply) << link_counts_down;
    ASSERT_FALSE(*reply) << link_counts_down;
    EXPECT_EQ(reply->error().message(), "browser request timed out") << link_counts_down;
    EXPECT_EQ(link->pending_requests(), 0u) << link_counts_down;
  }
}

// A link whose count-down runs on a loop of the caller's own: once the link closes, nothing of it is left
// waiting there, so the loop ends rather than running on until the closed request's deadline.
TEST(HubRequest, AClosedLinksCountDownLeavesItsLoop) {
  boost::asio::io_context loop;
  LinkFixture f;
  auto link = BrowserLink::hub_side(BrowserLinkServices{.clock = f.clock, .executor = loop.get_executor()});
  link->relay_slot.store(1);
  std::optional<Result<Response>> reply;
  spawn(loop.get_executor(), [](std::shared_ptr<BrowserLink> l, std::optional<Result<Response>>* out) -> Task<void> {
    out->emplace(co_await hub_request(l, command::tab_info(), 1h));
  }(link, &reply));
  loop.poll();  // the request waits, and the link's count-down with it
  ASSERT_EQ(link->pending_requests(), 1u);
  link->clear_pending();
  // A guard only: a loop still holding the count-down would otherwise run for the hour.
  loop.run_for(30s);
  EXPECT_TRUE(loop.stopped());
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().message(), "browser connection closed mid-request");
}

// A caller that stops waiting before the request's own limit (the extension probe's shorter outer limit)
// takes the request's entry with it, on a link that counts down its deadlines and on one that leaves it
// to the request; the late answer is dropped.
TEST(HubRequest, AnAbandonedRequestLeavesNoEntry) {
  Runtime runtime;
  runtime.start(2);
  for (const bool link_counts_down : {true, false}) {
    LinkFixture f;
    auto link = BrowserLink::hub_side(
        BrowserLinkServices{.clock = f.clock, .executor = link_counts_down ? runtime.executor() : Executor{}});
    link->relay_slot.store(1);
    auto abandoned = run_current_thread(with_timeout(hub_request(link, command::tab_info(), 1h), 1ms));
    ASSERT_FALSE(abandoned) << link_counts_down;
    EXPECT_EQ(abandoned.error().code(), "timeout") << link_counts_down;
    EXPECT_EQ(link->pending_requests(), 0u) << link_counts_down;
    link->dispatch_browser_message({{"id", 1}, {"ok", true}});
    EXPECT_EQ(link->pending_requests(), 0u) << link_counts_down;
  }
}

// On the client side, a request given up while it waits for the connection's writer (another request
// writing) takes its entry with it, as does one whose write fails; the late answer is dropped.
Task<void> abandon_while_the_writer_is_held(std::shared_ptr<BrowserLink> link) {
  auto held = co_await link->writer.lock();
  Result<Response> abandoned = co_await with_timeout(hub_request(link, command::tab_info(), 1h), 1ms);
  EXPECT_EQ(abandoned ? std::string("answered") : abandoned.error().code(), "timeout");
  EXPECT_EQ(link->pending_requests(), 0u);
}

TEST(HubRequest, AnAbandonedClientRequestLeavesNoEntry) {
  auto link = std::make_shared<BrowserLink>(LinkSide::client, std::nullopt, BrowserLinkServices{});
  run_current_thread(abandon_while_the_writer_is_held(link));
  link->dispatch_browser_message({{"id", 1}, {"ok", true}});
  EXPECT_EQ(link->pending_requests(), 0u);

  auto unwritten = run_current_thread(hub_request(link, command::tab_info(), 1h));  // no writer any more
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().message(), "write to browser relay: browser connection closed");
  EXPECT_EQ(link->pending_requests(), 0u);
}

}  // namespace
}  // namespace tavrin::cua::web
