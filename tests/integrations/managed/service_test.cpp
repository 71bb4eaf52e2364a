#include "integrations/managed/service.hpp"
#include "integrations/managed/linear_import.hpp"

#include <deque>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "database/app/app_records_fixture.hpp"
#include "database/app/secrets.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::integrations::managed {
namespace {

using database::testing::AppRecordsTest;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr const char* kGithubId = "2123456789abcdef0123456789abcdef";
constexpr const char* kLinearA = "0123456789abcdef0123456789abcdef";
constexpr const char* kLinearB = "1123456789abcdef0123456789abcdef";
constexpr const char* kRerodId = "8123456789abcdef0123456789abcdef";
// An operation limit that ends once the provider holds a listing or call: the limit a hang runs into, without
// waiting for it. Other limits run on the runtime's timer (the operation ends long before them).
constexpr milliseconds kHung{20};
const std::string kAuth(kAuthorizationRequiredText);

using Listing = std::expected<std::vector<json>, IntegrationRequestError>;
using CallAnswer = std::expected<json, IntegrationRequestError>;

IntegrationRequestError failed(std::string text) { return {.kind = RequestErrorKind::failed, .text = std::move(text)}; }
IntegrationRequestError rate_limited() {
  return {.kind = RequestErrorKind::refused, .text = "Integration provider returned HTTP 429."};
}
IntegrationRequestError rpc(int code, std::string message) {
  return {.kind = RequestErrorKind::provider, .text = {}, .rpc_error = json{{"code", code}, {"message", message}}};
}
json tool(std::string name, bool read_only = false) {
  json out{{"name", std::move(name)}, {"inputSchema", {{"type", "object"}}}};
  if (read_only) out["annotations"] = {{"readOnlyHint", true}};
  return out;
}

// A provider that answers from queues, and can hold its next listing until the test lets it go.
struct ScriptedProvider {
  std::deque<Listing> listings;
  std::deque<CallAnswer> calls;
  std::optional<AsyncEvent> hold;  // the next listing waits for it
  std::optional<AsyncEvent> call_hold;  // the next call waits for it
  std::optional<AsyncEvent> close_hold;  // the next close waits for it
  AsyncEvent entered;              // set when a listing starts waiting on `hold`
  AsyncEvent closing;              // set when a close starts waiting on `close_hold`
  int holding = 0;                 // listings and calls waiting on their hold now
  std::vector<AsyncEvent> hold_watchers;  // each set when the next listing or call starts waiting on its hold
  int connects = 0, listed = 0, called = 0, closed = 0;
  std::optional<std::string> close_failure;  // what closing the running connection answers
  bool ended = false;                        // the running connection's transport has closed
  std::vector<std::string> called_tools;
  std::vector<json> call_arguments;
};

// Counts a listing or call as held while it waits on its hold, and tells those watching for one.
class Held {
 public:
  explicit Held(ScriptedProvider& provider) : provider_(provider) {
    ++provider_.holding;
    for (const AsyncEvent& watcher : std::exchange(provider_.hold_watchers, {})) watcher.set();
  }
  ~Held() { --provider_.holding; }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  ScriptedProvider& provider_;
};

class ScriptedSession final : public ProviderSession {
 public:
  explicit ScriptedSession(std::shared_ptr<ScriptedProvider> provider) : provider_(std::move(provider)) {}
  bool usable() const override { return !provider_->ended; }
  Task<Listing> list_tools() override {
    ++provider_->listed;
    if (auto hold = std::exchange(provider_->hold, std::nullopt)) {
      provider_->entered.set();
      Held held(*provider_);
      Status woken = co_await hold->wait();
      (void)woken;
    }
    if (provider_->listings.empty()) co_return std::vector<json>{tool("search", true)};
    Listing next = provider_->listings.front();
    provider_->listings.pop_front();
    co_return next;
  }
  Task<CallAnswer> call_tool(std::string name, json arguments, std::function<void()> on_sent) override {
    on_sent();
    ++provider_->called;
    if (auto hold = std::exchange(provider_->call_hold, std::nullopt)) {
      Held held(*provider_);
      Status woken = co_await hold->wait();
      (void)woken;
    }
    provider_->called_tools.push_back(name);
    provider_->call_arguments.push_back(std::move(arguments));
    if (provider_->calls.empty()) co_return json{{"content", json::array()}};
    CallAnswer next = provider_->calls.front();
    provider_->calls.pop_front();
    co_return next;
  }
  Task<Status> close() override {
    ++provider_->closed;
    if (auto hold = std::exchange(provider_->close_hold, std::nullopt)) {
      provider_->closing.set();
      Status woken = co_await hold->wait();
      (void)woken;
    }
    if (provider_->close_failure) co_return fail(*provider_->close_failure);
    co_return Status{};
  }

 private:
  std::shared_ptr<ScriptedProvider> provider_;
};

class ManagedService : public AppRecordsTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(open()); }

  // A saved connection row with its sealed, matching document.
  void saved(const char* id, const char* provider, std::string method = "api_key", std::string mode = "read") {
    exec(std::string("INSERT INTO integration_connections (id, provider_id, label, auth_method, access_mode, ") +
         "created_at, updated_at, region, credential_enabled) VALUES ('" + id + "','" + provider + "','Stored " + id[0] +
         "','" + method + "','" + mode + "','2026-01-01T00:00:0" + id[0] + "+00:00','t',NULL,1)");
    auto key = db().secret_store()->credential_key();
    const std::string credential = method == "api_key"
                                       ? R"({"type":"api_key","key":"k"})"
                                       : R"({"type":"oauth","credentials":{"client_id":"c"},"client_secret":null})";
    const std::string document = std::string(R"({"provider_id":")") + provider + R"(","auth_method":")" + method +
                                 R"(","access_mode":")" + mode + R"(","region":null,"credential":)" + credential + "}";
    auto done = db().connection().call_blocking([&](database::Connection& c) {
      return database::app::put_secret(c, *key, std::string("integrations.connection.") + id, document);
    });
    ASSERT_TRUE(done) << done.error().what();
  }

  std::shared_ptr<ManagedIntegrationService> service() {
    CatalogueSettings settings = program_catalogue_settings();
    settings.origins["rerod"] = "https://rerod.example";
    settings.web_base_url = "https://web.example";
    settings.rerod_issuer = "https://auth.example";
    for (const auto& [key, origin] : origins) settings.origins[key] = origin;
    auto catalogue = std::make_shared<const IntegrationCatalogue>(settings);
    ManagedTimings timings;
    timings.operation = operation_limit;
    timings.client.call = call_limit;
    ManagedServices services{.catalogue = catalogue,
                             .database = [this]() -> Result<database::app::AppDatabase> { return db(); },
                             .clock = clock,
                             .trust = trust,
                             .timings = timings};
    services.connect = [this, provider = provider](ProviderTarget target) -> Task<Result<std::unique_ptr<ProviderSession>>> {
      ++provider->connects;
      targets.push_back(std::move(target));
      co_return std::make_unique<ScriptedSession>(provider);
    };
    if (connect) services.connect = connect;
    services.wait = [this](std::chrono::steady_clock::duration pause) -> Task<void> {
      pauses.push_back(std::chrono::duration_cast<milliseconds>(pause));
      clock->advance(pause);
      if (on_pause) on_pause();
      co_await sleep_for(milliseconds(0));  // lets the runtime's other work in, as a real pause would
    };
    if (!operation_timers.empty()) {
      services.operation_timer = [this](std::chrono::steady_clock::duration limit) -> Task<void> {
        std::shared_ptr<OperationTimer> timer = operation_timers.at(timers_used++);
        timer->limit = std::chrono::duration_cast<milliseconds>(limit);
        timer->started.set();
        Status fired = co_await timer->fire.wait();
        (void)fired;  // fired, or cancelled once the operation went on without it
      };
    } else {
      services.operation_timer = [provider = provider](std::chrono::steady_clock::duration limit) -> Task<void> {
        if (limit != kHung) {
          co_await sleep_for(limit);
          co_return;
        }
        while (provider->holding == 0) {
          AsyncEvent held;
          provider->hold_watchers.push_back(held);
          Status seen = co_await held.wait();
          if (!seen) co_return;  // cancelled: the operation went on without its limit
        }
      };
    }
    if (caller_deadline) services.caller_deadline = caller_deadline;
    return std::make_shared<ManagedIntegrationService>(std::move(services));
  }

  // Runs `during` while a GitHub listing holds that connection's operation lock, then waits for the
  // listing, which ends once `during` (or something it arranged) sets the release it is given.
  void while_a_listing_holds_github(ManagedIntegrationService& managed,
                                    std::function<Task<void>(AsyncEvent release)> during) {
    run_current_thread([&]() -> Task<void> {
      provider->hold.emplace();
      AsyncEvent release = *provider->hold;
      const Executor executor = co_await boost::asio::this_coro::executor;
      AsyncEvent held_done;
      spawn(executor, [](std::shared_ptr<ManagedIntegrationService> owner, AsyncEvent done) -> Task<void> {
        auto listing = owner->run_connection_operation(kGithubId, ListToolsOperation{}, milliseconds(120'000));
        auto result = co_await std::move(listing);
        EXPECT_TRUE(result) << result.error().what();
        done.set();
      }(managed.shared_from_this(), held_done));
      Status entered = co_await provider->entered.wait();
      (void)entered;
      auto step = during(release);
      co_await std::move(step);
      Status finished = co_await held_done.wait();
      (void)finished;
    }());
  }

  json listed(ManagedIntegrationService& managed) {
    auto listing = run_current_thread(managed.list_connections());
    EXPECT_TRUE(listing) << listing.error().what();
    return listing ? json::parse(listing->dump()) : json();
  }

  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  // Where a test's sign-in reaches its providers (catalogue origins and the TLS trust), and its own connector.
  std::map<std::string, std::string> origins;
  IntegrationHttpTrust trust{};
  ProviderConnector connect;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::vector<ProviderTarget> targets;  // what each connect was given
  std::vector<milliseconds> pauses;
  std::function<void()> on_pause;
  // The operations' timers, used in order once a test fills the list: each notes the time it was given and
  // ends when the test fires it.
  struct OperationTimer {
    milliseconds limit{0};
    AsyncEvent started;
    AsyncEvent fire;
  };
  std::vector<std::shared_ptr<OperationTimer>> operation_timers;
  std::size_t timers_used = 0;
  // A caller's own deadline, when a test ends it on a signal rather than a runtime timer.
  std::function<Task<void>(std::chrono::steady_clock::duration)> caller_deadline;
  milliseconds operation_limit{120'000};
  milliseconds call_limit{90'000};
};

TEST_F(ManagedService, AutomaticChecksLeaveEachSavedConnectionReadyOrSayWhy) {
  const std::string long_text(600, 'x');
  struct Case {
    std::string name;
    std::vector<Listing> answers;
    std::string status;
    json message;
    int tool_count;
    int listings;
    std::vector<milliseconds> pauses;
  };
  const std::vector<Case> cases = {
      {"answers", {std::vector<json>{tool("a"), tool("b")}}, "ready", nullptr, 2, 1, {}},
      {"rate limited twice", {std::unexpected(rate_limited()), std::unexpected(rate_limited()), std::vector<json>{tool("a")}},
       "ready", nullptr, 1, 3, {milliseconds(5000), milliseconds(30000)}},
      {"json-rpc", {std::unexpected(rpc(-32000, "boom"))}, "unavailable",
       "Integration provider returned JSON-RPC error -32000: boom", 0, 1, {}},
      {"authorization", {std::unexpected(failed(kAuth))}, "needs_auth", kAuth, 0, 1, {}},
      {"fails three times",
       {std::unexpected(failed("one")), std::unexpected(failed("two")), std::unexpected(failed("three"))},
       "unavailable", "three", 0, 3, {milliseconds(5000), milliseconds(30000)}},
      {"long text", {std::unexpected(failed(long_text)), std::unexpected(failed(long_text)), std::unexpected(failed(long_text))},
       "unavailable", long_text.substr(0, 511) + "\u2026", 0, 3, {milliseconds(5000), milliseconds(30000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM integration_connections");
    saved(kGithubId, "github");
    provider = std::make_shared<ScriptedProvider>();
    provider->listings.assign(c.answers.begin(), c.answers.end());
    pauses.clear();
    auto managed = service();
    EXPECT_EQ(listed(*managed)[0]["status"], "unverified");
    run_current_thread(managed->run_automatic_checks());
    const json connection = listed(*managed)[0];
    EXPECT_EQ(connection["status"], c.status);
    EXPECT_EQ(connection["message"], c.message);
    EXPECT_EQ(connection["tool_count"], c.tool_count);
    EXPECT_EQ(connection["label"], "GitHub");
    EXPECT_EQ(provider->listed, c.listings);
    EXPECT_EQ(pauses, c.pauses);
  }
}

TEST_F(ManagedService, ChecksHandBackABusyConnectionAndCheckTheRest) {
  saved(kLinearA, "linear");
  saved("4123456789abcdef0123456789abcdef", "stripe", "api_key", "read_write");
  saved(kGithubId, "github");
  auto managed = service();
  // A listing holds GitHub's operation lock when the checks start: its check is handed back, and the
  // first retry pause lets the listing finish.
  while_a_listing_holds_github(*managed, [&](AsyncEvent release) -> Task<void> {
    on_pause = [release] { release.set(); };
    auto checks = managed->run_automatic_checks();
    co_await std::move(checks);
  });
  for (const json& connection : listed(*managed)) EXPECT_EQ(connection["status"], "ready") << connection.dump();
  ASSERT_FALSE(pauses.empty());
  EXPECT_EQ(pauses[0], milliseconds(1000));
}

// A session whose listing gives the runtime a few turns before it answers, counting the listings that
// overlap.
struct Overlap {
  int running = 0, peak = 0, listed = 0;
};
class OverlapSession final : public ProviderSession {
 public:
  explicit OverlapSession(std::shared_ptr<Overlap> overlap) : overlap_(std::move(overlap)) {}
  Task<Listing> list_tools() override {
    ++overlap_->listed;
    overlap_->peak = std::max(overlap_->peak, ++overlap_->running);
    for (int turn = 0; turn < 5; ++turn) co_await sleep_for(milliseconds(0));
    --overlap_->running;
    co_return std::vector<json>{tool("search", true)};
  }
  Task<CallAnswer> call_tool(std::string, json, std::function<void()>) override { co_return json::object(); }
  Task<Status> close() override { co_return Status{}; }

 private:
  std::shared_ptr<Overlap> overlap_;
};

TEST_F(ManagedService, AtMostTwoChecksRunAtOnceAndEveryConnectionIsChecked) {
  saved(kLinearA, "linear");
  saved(kGithubId, "github");
  saved("4123456789abcdef0123456789abcdef", "posthog", "api_key", "read_write");
  saved("5123456789abcdef0123456789abcdef", "stripe", "api_key", "read_write");
  saved("6123456789abcdef0123456789abcdef", "mailchimp_transactional", "api_key", "read_write");
  auto overlap = std::make_shared<Overlap>();
  connect = [overlap](ProviderTarget) -> Task<Result<std::unique_ptr<ProviderSession>>> {
    co_return std::make_unique<OverlapSession>(overlap);
  };
  auto managed = service();
  run_current_thread(managed->run_automatic_checks());
  EXPECT_EQ(overlap->listed, 5);
  EXPECT_EQ(overlap->peak, 2);
  for (const json& connection : listed(*managed)) EXPECT_EQ(connection["status"], "ready") << connection.dump();
}

// A connection still busy at its retry is handed back again, after a pause twice as long.
TEST_F(ManagedService, ABusyConnectionIsRetriedAfterDoublingPauses) {
  saved(kGithubId, "github");
  auto managed = service();
  while_a_listing_holds_github(*managed, [&](AsyncEvent release) -> Task<void> {
    on_pause = [&, release] {
      if (pauses.size() == 2) release.set();
    };
    auto checks = managed->run_automatic_checks();
    co_await std::move(checks);
  });
  EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000)}));
  EXPECT_EQ(provider->listed, 1) << "the listing that held the connection readied it: the check had nothing left to do";
  EXPECT_EQ(listed(*managed)[0]["status"], "ready");
}

// Once the quit has closed the provider sessions, no check may open one again: a busy connection's retry
// and a wait for the service both end there.
TEST_F(ManagedService, AutomaticChecksEndWhenTheQuitClosesTheSessions) {
  saved(kGithubId, "github");
  auto managed = service();
  while_a_listing_holds_github(*managed, [&](AsyncEvent release) -> Task<void> {
    const Executor executor = co_await boost::asio::this_coro::executor;
    // The quit comes in the first retry pause; a retry after it would find the connection still busy
    // and pause again.
    on_pause = [&, executor, release] {
      if (pauses.size() == 1) {
        spawn(executor, managed->close_provider_sessions(), "quit");
      } else {
        release.set();
      }
    };
    auto checks = managed->run_automatic_checks();
    co_await std::move(checks);
    release.set();
  });
  EXPECT_EQ(pauses, std::vector<milliseconds>{milliseconds(1000)});
  EXPECT_EQ(provider->listed, 1) << "only the listing that held the connection";

  pauses.clear();
  bool opened = false;
  ManagedServices services{.catalogue = std::make_shared<const IntegrationCatalogue>(program_catalogue_settings()),
                           .database = [&]() -> Result<database::app::AppDatabase> {
                             if (!opened) return fail("app database locked");
                             return db();
                           },
                           .clock = clock,
                           .trust = {},
                           .timings = {}};
  services.connect = [provider = provider](ProviderTarget) -> Task<Result<std::unique_ptr<ProviderSession>>> {
    co_return std::make_unique<ScriptedSession>(provider);
  };
  std::shared_ptr<ManagedIntegrationService> waiting;
  services.wait = [&](std::chrono::steady_clock::duration pause) -> Task<void> {
    pauses.push_back(std::chrono::duration_cast<milliseconds>(pause));
    auto quitting = waiting->close_provider_sessions();
    co_await std::move(quitting);
    opened = true;  // the service could start now, but the quit came first
  };
  waiting = std::make_shared<ManagedIntegrationService>(std::move(services));
  run_current_thread(waiting->run_automatic_checks());
  EXPECT_EQ(pauses, std::vector<milliseconds>{milliseconds(5000)});
  EXPECT_EQ(provider->listed, 1);
}

TEST_F(ManagedService, OperationsQueueOnTheConnectionAndEndWhenItIsDisconnected) {
  saved(kGithubId, "github");
  auto managed = service();
  run_current_thread([&]() -> Task<void> {
    provider->hold.emplace();
    const Executor executor = co_await boost::asio::this_coro::executor;
    std::optional<Result<json>> first;
    spawn(executor, [](std::shared_ptr<ManagedIntegrationService> managed, std::optional<Result<json>>* out) -> Task<void> {
      auto listing = managed->run_connection_operation(kGithubId, ListToolsOperation{}, milliseconds(60'000));
      out->emplace(co_await std::move(listing));
    }(managed, &first));
    Status entered = co_await provider->entered.wait();
    (void)entered;
    // A second operation waits behind it and gives up at its own deadline, having sent nothing.
    auto second = managed->run_connection_operation(kGithubId, CallToolOperation{.tool = "search"}, kHung);
    Result<json> waited = co_await std::move(second);
    EXPECT_EQ(waited ? std::string("answered") : waited.error().what(),
              "Integration request timed out while waiting. No action was submitted; retry is safe.");
    auto disconnecting = managed->disconnect(kGithubId);
    Status disconnected = co_await std::move(disconnecting);
    EXPECT_TRUE(disconnected) << disconnected.error().what();
    EXPECT_TRUE(first);
    if (first) {
      EXPECT_EQ(*first ? std::string("answered") : first->error().what(), "Connection changed; the request was cancelled");
    }
  }());
  EXPECT_EQ(provider->called, 0);
  const json connection = listed(*managed)[0];
  EXPECT_EQ(connection["status"], "disconnected");
  EXPECT_EQ(connection["message"], nullptr);
  EXPECT_EQ(value("SELECT credential_enabled FROM integration_connections"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM secrets WHERE key LIKE 'integrations.connection.%'"), "0");
  // A call on a disconnected connection is refused before any provider request.
  auto refused = run_current_thread(managed->run_connection_operation(kGithubId, CallToolOperation{.tool = "search"},
                                                                      milliseconds(1000)));
  EXPECT_EQ(refused ? std::string("answered") : refused.error().what(), "Connection is disconnected");
  EXPECT_EQ(listed(*managed)[0]["status"], "disconnected");
}

Task<void> operate_into(std::shared_ptr<ManagedIntegrationService> managed, ConnectionOperation operation,
                        milliseconds limit, std::optional<Result<json>>* out, AsyncEvent done) {
  auto running = managed->run_connection_operation(kGithubId, std::move(operation), limit);
  out->emplace(co_await std::move(running));
  done.set();
}

std::string text_of(const std::optional<Result<json>>& result) {
  if (!result) return "not finished";
  return *result ? std::string("answered") : result->error().what();
}

// The wait for the lock, the rest of the deadline and a call's own limit run on the service's timer, and what
// is left of the deadline is read on its clock: the limits end when the timer does, never on the runtime's own.
TEST_F(ManagedService, AnOperationsLimitsRunOnTheServicesTimerAndClock) {
  saved(kGithubId, "github");
  for (int i = 0; i < 6; ++i) operation_timers.push_back(std::make_shared<OperationTimer>());
  auto managed = service();
  std::optional<Result<json>> first, second, third;
  run_current_thread([&]() -> Task<void> {
    provider->hold.emplace();
    AsyncEvent release = *provider->hold;
    const Executor executor = co_await boost::asio::this_coro::executor;
    AsyncEvent first_done, second_done, third_done;
    spawn(executor, operate_into(managed, ListToolsOperation{}, milliseconds(120'000), &first, first_done), "first");
    Status entered = co_await provider->entered.wait();
    (void)entered;
    if (timers_used != 2) {
      ADD_FAILURE() << "the held listing used " << timers_used << " of the service's timers, not 2";
      release.set();
      Status ended = co_await first_done.wait();
      (void)ended;
      co_return;
    }
    // A call behind the held listing gives up when its wait's timer ends, having sent nothing.
    spawn(executor, operate_into(managed, CallToolOperation{.tool = "search"}, milliseconds(60'000), &second, second_done),
          "second");
    Status started = co_await operation_timers[2]->started.wait();
    operation_timers[2]->fire.set();
    Status ended = co_await second_done.wait();
    // Another waits 15 s on the clock; then the listing's deadline ends and the call gets what is left of its own.
    spawn(executor, operate_into(managed, CallToolOperation{.tool = "search"}, milliseconds(60'000), &third, third_done),
          "third");
    started = co_await operation_timers[3]->started.wait();
    clock->advance(std::chrono::seconds(15));
    operation_timers[1]->fire.set();
    ended = co_await first_done.wait();
    ended = co_await third_done.wait();
    (void)started;
    (void)ended;
  }());
  EXPECT_EQ(text_of(first), "Integration tool discovery timed out. Retry is safe.");
  EXPECT_EQ(text_of(second), "Integration request timed out while waiting. No action was submitted; retry is safe.");
  EXPECT_EQ(text_of(third), "answered");
  std::vector<milliseconds> limits;
  for (std::size_t i = 0; i < timers_used; ++i) limits.push_back(operation_timers[i]->limit);
  EXPECT_EQ(limits, (std::vector<milliseconds>{milliseconds(120'000), milliseconds(120'000), milliseconds(60'000),
                                               milliseconds(60'000), milliseconds(90'000), milliseconds(45'000)}))
      << "the third's call limit starts within its body, which begins before the rest of its deadline";
  EXPECT_EQ(provider->called_tools, std::vector<std::string>{"search"});
  EXPECT_EQ(listed(*managed)[0]["status"], "ready");
}

// A Linear call that a caller waits on for a short while only (Radar's help context) keeps the service's
// own limits: passing the caller's deadline drops the call and leaves the connection as it was, where the
// operation's own time-out would have marked it as failing.
TEST_F(ManagedService, ALinearCallPastItsCallersDeadlineIsDroppedAndLeavesTheConnectionReady) {
  saved(kLinearA, "linear");
  for (int i = 0; i < 6; ++i) operation_timers.push_back(std::make_shared<OperationTimer>());
  provider->listings = {std::vector<json>{tool("get_issue", true)}};
  provider->call_hold.emplace();
  // The caller's deadline passes once the call is held at the provider, under the service's own timers.
  milliseconds caller_limit{0};
  caller_deadline = [this, &caller_limit](std::chrono::steady_clock::duration limit) -> Task<void> {
    caller_limit = std::chrono::duration_cast<milliseconds>(limit);
    while (provider->holding == 0) {
      AsyncEvent held;
      provider->hold_watchers.push_back(held);
      Status seen = co_await held.wait();
      if (!seen) co_return;
    }
  };
  auto managed = service();
  auto calling = call_linear_connection_tool(*managed, kLinearA, "get_issue", json{{"id", "ENG-1"}}, milliseconds(5));
  Result<json> reply = run_current_thread(std::move(calling));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), "timeout") << reply.error().what();
  EXPECT_EQ(caller_limit, milliseconds(5));
  EXPECT_EQ(provider->called, 1);
  ASSERT_GE(timers_used, 1u);
  for (std::size_t i = 0; i < timers_used; ++i) {
    EXPECT_GT(operation_timers[i]->limit, milliseconds(5)) << "timer " << i << " ran on the caller's deadline";
  }
  EXPECT_EQ(listed(*managed)[0]["status"], "ready");
}

TEST_F(ManagedService, ToolCallsAnswerOrLeaveTheirFailureAsTheStatus) {
  saved(kGithubId, "github");
  saved(kRerodId, "rerod", "oauth", "read_write");
  auto managed = service();
  auto call = [&](const char* id, const char* tool) {
    auto answer = run_current_thread(managed->run_connection_operation(id, CallToolOperation{.tool = tool}, milliseconds(1000)));
    return answer ? answer->dump() : answer.error().what();
  };
  auto status = [&](const char* id) {
    for (const json& connection : listed(*managed)) {
      if (connection["id"] == id) return connection["status"].get<std::string>() + "|" + connection["message"].dump();
    }
    return std::string("missing");
  };
  provider->calls = {json{{"content", json::array({{{"type", "text"}, {"text", "hi"}}})}}, std::unexpected(rate_limited()),
                     std::unexpected(rpc(-32602, "bad"))};
  // The first call lists the tools it may call, which readies the connection.
  EXPECT_EQ(call(kGithubId, "search"), R"({"content":[{"text":"hi","type":"text"}]})");
  EXPECT_EQ(call(kGithubId, "search"), "Integration provider returned HTTP 429.");
  EXPECT_EQ(status(kGithubId), "ready|null");  // a rate limit changes nothing
  // The provider's error answer to a call is the tool's result, and the connection stays as it was.
  EXPECT_EQ(json::parse(call(kGithubId, "search")),
            json::parse(R"({"content":[{"type":"text","text":"Integration provider returned JSON-RPC error -32602: bad"}],
                            "structuredContent":{"error":{"code":-32602,"message":"bad"}},"isError":true})"));
  EXPECT_EQ(status(kGithubId), "ready|null");
  EXPECT_EQ(call("ffffffffffffffffffffffffffffffff", "search"), "Unknown integration connection");

  // Rerod: only read-only tools run without the approval flow; with its gate, the gate decides.
  const std::vector<json> rerod_tools = {tool("create_item"), tool("list_items", true)};
  provider->listings = {rerod_tools, rerod_tools, rerod_tools};
  EXPECT_EQ(call(kRerodId, "create_item"),
            "This Rerod tool requires manual approval. Use rerod_call in a new Tavrin chat to continue.");
  EXPECT_EQ(status(kRerodId), "ready|null") << "a refusal is no failure of the connection";
  EXPECT_EQ(call(kRerodId, "list_items"), R"({"content":[]})");
  std::size_t gate_saw = 0;
  auto gated = run_current_thread(managed->run_connection_operation(
      kRerodId, CallToolOperation{.tool = "create_item"}, milliseconds(1000),
      [&](const std::vector<json>& tools, std::uint64_t) -> Task<Status> {
        gate_saw = tools.size();
        co_return fail("This Rerod approval has already been used. Do not repeat the operation.");
      }));
  EXPECT_EQ(gated ? std::string("answered") : gated.error().what(),
            "This Rerod approval has already been used. Do not repeat the operation.");
  EXPECT_EQ(gate_saw, 2u);
  EXPECT_EQ(provider->called_tools, (std::vector<std::string>{"search", "search", "search", "list_items"}));
}

// A call past its deadline says whether it had reached the provider; only the exact authorization
// sentence asks for a reconnect, and each failure is the connection's message.
TEST_F(ManagedService, CallFailuresSayWhetherARetryIsSafeAndMarkTheConnection) {
  saved(kGithubId, "github");
  auto managed = service();
  struct Case {
    const char* name;
    bool hold_listing, hold_call;
    std::optional<CallAnswer> answer;
    std::string text, status;
  };
  const Case cases[] = {
      {"hangs before it is sent", true, false, std::nullopt,
       "Integration request timed out before a tool call was submitted. Retry is safe.", "unavailable"},
      {"hangs once sent", false, true, std::nullopt,
       "Integration request timed out. A submitted action may have completed; check before retrying.", "unavailable"},
      {"authorization", false, false, std::unexpected(failed(kAuth)), kAuth, "needs_auth"},
      {"authorization and more", false, false, std::unexpected(failed(kAuth + " Later.")), kAuth + " Later.", "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider->calls.clear();
    if (c.answer) provider->calls.push_back(*c.answer);
    if (c.hold_listing) provider->hold.emplace();  // never released
    if (c.hold_call) provider->call_hold.emplace();
    auto answer = run_current_thread(managed->run_connection_operation(
        kGithubId, CallToolOperation{.tool = "search"}, c.answer ? milliseconds(1000) : kHung));
    EXPECT_EQ(answer ? answer->dump() : answer.error().what(), c.text);
    const json connection = listed(*managed)[0];
    EXPECT_EQ(connection["status"], c.status);
    EXPECT_EQ(connection["message"], c.text);
    EXPECT_EQ(connection["tool_count"], 0);
    provider->hold.reset();
    provider->call_hold.reset();
    // The next listing readies the connection again for the next case.
    ASSERT_TRUE(run_current_thread(managed->run_connection_operation(kGithubId, ListToolsOperation{}, milliseconds(1000))));
  }
}

// A time-out leaves the running connection for the next operation; one whose transport ended is closed
// and replaced first, and one that cannot be closed keeps the connection from its provider.
TEST_F(ManagedService, ARunningConnectionIsKeptUntilItIsNoLongerUsable) {
  saved(kGithubId, "github");
  auto managed = service();
  auto list = [&] {
    auto answer = run_current_thread(managed->run_connection_operation(kGithubId, ListToolsOperation{}, kHung));
    return answer ? std::string("listed") : answer.error().what();
  };
  provider->hold.emplace();  // never released: this listing runs past its deadline
  EXPECT_EQ(list(), "Integration tool discovery timed out. Retry is safe.");
  EXPECT_EQ(list(), "listed");
  EXPECT_EQ(provider->connects, 1);
  EXPECT_EQ(provider->closed, 0);
  provider->ended = true;
  provider->close_failure = "Integration session cleanup failed. Restart Tavrin before reconnecting.";
  EXPECT_EQ(list(), "Integration session cleanup failed. Restart Tavrin before reconnecting.");
  EXPECT_EQ(provider->connects, 1);
  provider->close_failure.reset();
  EXPECT_EQ(list(), "listed");
  EXPECT_EQ(provider->closed, 2);
  EXPECT_EQ(provider->connects, 2);
}

// A call names a tool of the connection's current listing within its access; refusals leave the status.
TEST_F(ManagedService, CallsReachOnlyListedToolsWithinTheConnectionsAccess) {
  constexpr const char* kCalendly = "3123456789abcdef0123456789abcdef";
  constexpr const char* kMonday = "4123456789abcdef0123456789abcdef";
  saved(kCalendly, "calendly", "oauth", "read");
  saved(kMonday, "monday");
  auto managed = service();
  auto call = [&](const char* id, const char* tool) {
    auto answer = run_current_thread(managed->run_connection_operation(id, CallToolOperation{.tool = tool}, milliseconds(1000)));
    return answer ? answer->dump() : answer.error().what();
  };
  provider->listings = {std::vector<json>{tool("book_meeting"), tool("list_events", true)}};
  EXPECT_EQ(call(kCalendly, "book_meeting"), "Tool is unavailable on this connection");
  EXPECT_EQ(listed(*managed)[0]["status"], "ready");
  EXPECT_EQ(listed(*managed)[0]["tool_count"], 1);
  EXPECT_EQ(call(kCalendly, "list_events"), R"({"content":[]})");
  EXPECT_EQ(provider->listed, 1) << "the minute-old listing names the tool";
  EXPECT_EQ(provider->called_tools, std::vector<std::string>{"list_events"});
  EXPECT_EQ(call(kMonday, "anything"),
            "monday.com personal tokens require an internal Tavrin build. Use browser OAuth in public builds.");
  EXPECT_EQ(provider->connects, 1);
}

// A failure marks the connection; an operation answered from the minute-old listing shows it ready again,
// as a fresh listing would.
TEST_F(ManagedService, AnOperationOnTheMinuteOldListingReadiesAFailedConnection) {
  saved(kGithubId, "github");
  auto managed = service();
  auto call = [&] {
    auto answer = run_current_thread(managed->run_connection_operation(kGithubId, CallToolOperation{.tool = "search"},
                                                                       milliseconds(1000)));
    return answer ? answer->dump() : answer.error().what();
  };
  auto status = [&] {
    const json connection = listed(*managed).at(0);
    return connection["status"].get<std::string>() + "|" + connection["tool_count"].dump() + "|" +
           connection["message"].dump();
  };
  provider->calls = {json{{"content", json::array()}}, std::unexpected(failed("The provider went away.")),
                     json{{"content", json::array()}}, std::unexpected(failed("The provider went away."))};
  EXPECT_EQ(call(), R"({"content":[]})");
  EXPECT_EQ(call(), "The provider went away.");
  EXPECT_EQ(status(), R"(unavailable|0|"The provider went away.")");
  EXPECT_EQ(call(), R"({"content":[]})");
  EXPECT_EQ(status(), "ready|1|null") << "a call on the cached listing";
  EXPECT_EQ(call(), "The provider went away.");
  auto tools = run_current_thread(managed->list_connection_tools(kGithubId));
  ASSERT_TRUE(tools) << tools.error().what();
  EXPECT_EQ(status(), "ready|1|null") << "a discovery answered by the cached listing";
  EXPECT_EQ(provider->listed, 1);
}

// A discovery answered by the minute-old listing is still an operation of the connection: a client whose
// transport has ended is shut down and replaced before the listing is handed back.
TEST_F(ManagedService, ACachedDiscoveryReplacesAnEndedClientFirst) {
  saved(kGithubId, "github");
  auto managed = service();
  auto discover = [&] {
    auto tools = run_current_thread(managed->list_connection_tools(kGithubId));
    return tools ? json(*tools).dump() : tools.error().what();
  };
  EXPECT_EQ(discover(), json::array({tool("search", true)}).dump());
  provider->ended = true;
  EXPECT_EQ(discover(), json::array({tool("search", true)}).dump());
  EXPECT_EQ(provider->listed, 1) << "the second discovery is the cached listing";
  EXPECT_EQ(provider->closed, 1);
  EXPECT_EQ(provider->connects, 2);
  // A connection whose session cannot be opened again fails its discovery, cached listing or not.
  provider->close_failure = "Integration session cleanup failed. Restart Tavrin before reconnecting.";
  EXPECT_EQ(discover(), "Integration session cleanup failed. Restart Tavrin before reconnecting.");
  EXPECT_EQ(listed(*managed)[0]["status"], "unavailable");
}

// A saved OAuth connection's session reads the grant through the connection at every token question,
// shares the connection's one refresh lock, and gets nothing once the connection was disconnected.
TEST_F(ManagedService, ASavedGrantIsReadThroughItsConnection) {
  saved(kLinearA, "linear", "oauth");
  auto managed = service();
  auto listing = run_current_thread(managed->run_connection_operation(kLinearA, ListToolsOperation{}, milliseconds(120'000)));
  ASSERT_TRUE(listing) << listing.error().what();
  ASSERT_EQ(targets.size(), 1u);
  ASSERT_TRUE(targets[0].saved);
  auto entry = managed->lookup_connection(kLinearA);
  ASSERT_TRUE(entry);
  EXPECT_EQ(targets[0].saved->refresh_lock, (*entry)->refresh_lock);
  auto grant = targets[0].saved->load();
  ASSERT_TRUE(grant && *grant);
  EXPECT_EQ((*grant)->credentials.client_id, "c");
  EXPECT_TRUE(run_current_thread(managed->disconnect(kLinearA)));
  auto gone = targets[0].saved->load();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().what(), std::string("Connection was disconnected"));
}

// A grant renewed on a saved connection replaces its sealed document before the renewal returns; once
// the connection is disconnected, a renewal that comes back late writes nothing.
TEST_F(ManagedService, ARenewedGrantIsSavedUntilTheConnectionIsDisconnected) {
  saved(kLinearA, "linear", "oauth");
  auto managed = service();
  auto listing = run_current_thread(managed->run_connection_operation(kLinearA, ListToolsOperation{}, milliseconds(120'000)));
  ASSERT_TRUE(listing) << listing.error().what();
  ASSERT_EQ(targets.size(), 1u);
  ASSERT_TRUE(targets[0].persist);
  const std::string name = std::string("integrations.connection.") + kLinearA;
  auto stored_document = [&]() -> std::string {
    auto key = db().secret_store()->credential_key();
    auto read = db().connection().call_blocking([&](database::Connection& c) { return database::app::get_secret(c, *key, name); });
    if (!read) return "unreadable: " + read.error().what();
    return read->value_or("none");
  };
  auto renewal = [](std::string token) {
    return OAuthCredential{.credentials = {.client_id = "c", .token_response = TokenResponse{.access_token = std::move(token)}},
                           .client_secret = std::nullopt};
  };

  Status renewed = run_current_thread(targets[0].persist(renewal("fresh-token")));
  ASSERT_TRUE(renewed) << renewed.error().what();
  EXPECT_NE(stored_document().find("fresh-token"), std::string::npos) << stored_document();

  EXPECT_TRUE(run_current_thread(managed->disconnect(kLinearA)));
  EXPECT_EQ(stored_document(), "none");
  Status late = run_current_thread(targets[0].persist(renewal("late-token")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().what(), std::string("Connection was disconnected"));
  EXPECT_EQ(stored_document(), "none");
}

TEST_F(ManagedService, ListingInspectionDisconnectAndForget) {
  saved(kLinearA, "linear");
  saved(kLinearB, "linear");
  saved(kGithubId, "github");
  auto managed = service();
  const json before = listed(*managed);
  ASSERT_EQ(before.size(), 3u);
  const std::string extras =
      "Multiple saved connections are enabled for this app. Remove the extras, then reconnect the one to keep.";
  EXPECT_EQ(before[0]["label"], "GitHub");
  EXPECT_EQ(before[1]["label"], "Stored 0");
  EXPECT_EQ(before[1]["message"], extras);
  EXPECT_EQ(before[2]["label"], "Stored 1");

  // Disconnecting one conflicting connection disables every row of its provider, and deletes only its secret.
  EXPECT_TRUE(run_current_thread(managed->disconnect(kLinearA)));
  EXPECT_EQ(value("SELECT group_concat(credential_enabled) FROM integration_connections WHERE provider_id='linear'"), "0,0");
  EXPECT_EQ(value("SELECT group_concat(key) FROM secrets WHERE key LIKE 'integrations.connection.%' ORDER BY key"),
            std::string("integrations.connection.") + kLinearB + ",integrations.connection." + kGithubId);
  EXPECT_EQ(listed(*managed)[1]["message"], nullptr);
  // After a restart both load disconnected: the other still holds its credential and is told so.
  const json restarted = listed(*service());
  EXPECT_EQ(restarted[1]["status"], "disconnected");
  EXPECT_EQ(restarted[1]["message"], nullptr);
  EXPECT_EQ(restarted[2]["status"], "disconnected");
  EXPECT_EQ(restarted[2]["message"],
            "This connection is disabled. Reconnect to replace its credentials, or Remove to delete it.");

  EXPECT_TRUE(run_current_thread(managed->forget(kLinearB)));
  const json after = listed(*managed);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1]["label"], "Linear");
  EXPECT_EQ(value("SELECT count(*) FROM integration_connections WHERE id='" + std::string(kLinearB) + "'"), "0");
  auto again = run_current_thread(managed->forget(kLinearB));
  EXPECT_EQ(again ? std::string("forgotten") : again.error().what(), "Unknown integration connection");

  // Inspection always asks the provider and keeps only name, description and input schema.
  provider->listings = {std::vector<json>{json{{"name", 7}, {"annotations", {{"readOnlyHint", true}}}},
                                          json{{"name", "b"}, {"description", "B"}, {"inputSchema", {{"type", "object"}}}}},
                        std::vector<json>{}};
  auto inspected = run_current_thread(managed->inspect_tools(kGithubId));
  ASSERT_TRUE(inspected) << inspected.error().what();
  EXPECT_EQ(inspected->dump(),
            R"([{"name":"","description":null,"input_schema":null},{"name":"b","description":"B","input_schema":{"type":"object"}}])");
  EXPECT_EQ(listed(*managed)[0]["tool_count"], 2);
  auto empty = run_current_thread(managed->inspect_tools(kGithubId));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), "[]");
  EXPECT_EQ(provider->listed, 2);
}

TEST_F(ManagedService, StartsOfSavedProvidersAreRefusedBeforeAnyAttempt) {
  saved(kLinearA, "linear");
  saved(kLinearB, "linear");
  saved(kGithubId, "github");
  auto managed = service();
  auto start = [&](json input) {
    input["access_mode"] = "read";
    input["api_key"] = "k";
    auto started = run_current_thread(managed->start_connection(std::move(input)));
    return started ? std::string("started") : started.error().what();
  };
  EXPECT_EQ(start({{"provider_id", "github"}, {"auth_method", "api_key"}}),
            "This app already has a saved connection. Reconnect it instead.");
  // Two saved connections of the app are told first, with or without the one to reconnect.
  EXPECT_EQ(start({{"provider_id", "linear"}, {"auth_method", "api_key"}, {"connection_id", kLinearA}}),
            "Remove the extra saved connections for this app before reconnecting.");
  EXPECT_EQ(start({{"provider_id", "linear"}, {"auth_method", "api_key"}}),
            "Remove the extra saved connections for this app before reconnecting.");
  EXPECT_EQ(start({{"provider_id", "linear"}, {"auth_method", "api_key"}, {"connection_id", std::string(32, 'f')}}),
            "Remove the extra saved connections for this app before reconnecting.");
  EXPECT_EQ(start({{"provider_id", "github"}, {"auth_method", "api_key"}, {"connection_id", kLinearA}}),
            "A connection cannot change provider");
  EXPECT_EQ(start({{"provider_id", "github"}, {"auth_method", "api_key"}, {"connection_id", std::string(32, 'f')}}),
            "Unknown integration connection");
  EXPECT_EQ(provider->connects, 0);
}

TEST_F(ManagedService, AutomaticChecksWaitForTheServiceWithGrowingPauses) {
  saved(kGithubId, "github");
  int refusals = 3;
  auto managed = [&] {
    ManagedServices services{.catalogue = std::make_shared<const IntegrationCatalogue>(program_catalogue_settings()),
                             .database = [&]() -> Result<database::app::AppDatabase> {
                               if (refusals-- > 0) return fail("app database locked:\nretry");
                               return db();
                             },
                             .clock = clock,
                             .trust = {},
                             .timings = {}};
    services.connect = [provider = provider](ProviderTarget) -> Task<Result<std::unique_ptr<ProviderSession>>> {
      co_return std::make_unique<ScriptedSession>(provider);
    };
    services.wait = [this](std::chrono::steady_clock::duration pause) -> Task<void> {
      pauses.push_back(std::chrono::duration_cast<milliseconds>(pause));
      co_return;
    };
    return std::make_shared<ManagedIntegrationService>(std::move(services));
  }();
  ::testing::internal::CaptureStderr();
  run_current_thread(managed->run_automatic_checks());
  const std::string told = ::testing::internal::GetCapturedStderr();
  // One line for all three refusals, the line feed of the failure written as a blank.
  const std::string line = "Automatic integration checks are waiting for local connection metadata: app database locked: retry";
  EXPECT_NE(told.find(line), std::string::npos) << told;
  EXPECT_EQ(told.find(line), told.rfind(line)) << told;
  EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(5000), milliseconds(10000), milliseconds(20000)}));
  EXPECT_EQ(listed(*managed)[0]["status"], "ready");
}

// Concurrent first uses share one start-up; a failed one keeps nothing and the next waiting caller runs
// it again in full.
TEST_F(ManagedService, OneStartUpAtATimeAndAFailedOneIsRunAgainByTheNextCaller) {
  saved(kGithubId, "github");
  exec("INSERT INTO integration_actions (id, run_id, connection_id, connection_generation, provider_id, operation, "
       "action_digest, decision, state, created_at, updated_at) VALUES ('a1','r','" + std::string(kGithubId) +
       "',0,'github','t','" + std::string(64, 'a') + "','pending','pending',1,1)");
  exec("ALTER TABLE integration_actions RENAME TO integration_actions_away");
  int opened = 0;
  ManagedServices services{.catalogue = std::make_shared<const IntegrationCatalogue>(program_catalogue_settings()),
                           .database = [&]() -> Result<database::app::AppDatabase> {
                             // The second start-up finds the table back.
                             if (++opened == 2) exec("ALTER TABLE integration_actions_away RENAME TO integration_actions");
                             return db();
                           },
                           .clock = clock,
                           .trust = {},
                           .timings = {}};
  auto managed = std::make_shared<ManagedIntegrationService>(std::move(services));
  std::vector<std::string> outcomes;
  run_current_thread([&]() -> Task<void> {
    const Executor executor = co_await boost::asio::this_coro::executor;
    AsyncEvent all_done;
    int left = 10;
    for (int i = 0; i < 10; ++i) {
      spawn(executor, [](std::shared_ptr<ManagedIntegrationService> service, std::vector<std::string>* out, int* left,
                         AsyncEvent done) -> Task<void> {
        auto listing = service->list_connections();
        auto listed = co_await std::move(listing);
        out->push_back(listed ? std::to_string(listed->size()) : listed.error().what());
        if (--*left == 0) done.set();
      }(managed, &outcomes, &left, all_done));
    }
    Status finished = co_await all_done.wait();
    (void)finished;
  }());
  EXPECT_EQ(opened, 2);
  ASSERT_EQ(outcomes.size(), 10u);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "Could not recover protected action records"), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "1"), 9);
  EXPECT_EQ(value("SELECT state || ',' || decision FROM integration_actions"), "cancelled,cancelled");
}

TEST_F(ManagedService, AVerifiedAttemptIsSavedWithItsSessionAndAForgetCancelsOne) {
  clock->set_system(test::ManualClock::at_unix_seconds(1'767'225'600));  // 2026-01-01, a whole second
  auto managed = service();
  auto started = run_current_thread(managed->start_connection(
      json{{"provider_id", "github"}, {"auth_method", "api_key"}, {"access_mode", "read"}, {"api_key", " ghp "}}));
  ASSERT_TRUE(started) << started.error().what();
  // The start answers the attempt as it was admitted, before its flow ran.
  EXPECT_EQ((*started)["phase"], "starting");
  EXPECT_EQ((*started)["authorization_url"], nullptr);
  EXPECT_EQ((*started)["error"], nullptr);
  run_current_thread(managed->attempt_finished((*started)["id"].get<std::string>()));
  EXPECT_EQ((*managed->attempt((*started)["id"].get<std::string>()))["phase"], "complete");
  const json saved_connection = listed(*managed)[0];
  EXPECT_EQ((*started)["connection_id"], saved_connection["id"]);
  EXPECT_EQ(saved_connection["status"], "ready");
  EXPECT_EQ(saved_connection["tool_count"], 1);
  EXPECT_EQ(value("SELECT count(*) FROM integration_connections WHERE credential_enabled=1"), "1");
  EXPECT_EQ(value("SELECT created_at || ' ' || updated_at FROM integration_connections"),
            "2026-01-01T00:00:00+00:00 2026-01-01T00:00:00+00:00") << "no fraction when there is none";
  // The verified session is the one the next operation uses.
  ASSERT_TRUE(run_current_thread(managed->run_connection_operation(
      saved_connection["id"], CallToolOperation{.tool = "search"}, milliseconds(1000))));
  EXPECT_EQ(provider->connects, 1);

  // A reconnect waiting on its provider is cancelled by forgetting its connection.
  provider->hold.emplace();
  const std::string id = saved_connection["id"];
  run_current_thread([&]() -> Task<void> {
    auto restarting = managed->start_connection(json{{"provider_id", "github"}, {"auth_method", "api_key"},
                                                      {"access_mode", "read"}, {"api_key", "k2"}, {"connection_id", id}});
    Result<nlohmann::ordered_json> reconnect = co_await std::move(restarting);
    EXPECT_TRUE(reconnect);
    if (!reconnect) co_return;
    Status entered = co_await provider->entered.wait();
    (void)entered;
    auto forgetting = managed->forget(id);
    Status forgotten = co_await std::move(forgetting);
    EXPECT_TRUE(forgotten);
    co_await managed->attempt_finished((*reconnect)["id"].get<std::string>());
    auto ended = managed->attempt((*reconnect)["id"].get<std::string>());
    EXPECT_EQ((*ended)["phase"], "cancelled");
    EXPECT_EQ((*ended)["error"], nullptr);
  }());
  EXPECT_EQ(listed(*managed), json::array());
  EXPECT_EQ(value("SELECT count(*) FROM integration_connections"), "0");
}

// A session that asks its connection's bearer for a token before it lists tools, as the provider client does.
class BearerSession final : public ProviderSession {
 public:
  explicit BearerSession(std::shared_ptr<BearerSource> bearer) : bearer_(std::move(bearer)) {}
  Task<Listing> list_tools() override {
    auto asking = bearer_->token();
    Result<std::string> token = co_await std::move(asking);
    if (!token) co_return std::unexpected(failed(token.error().what()));
    co_return std::vector<json>{tool("search", true)};
  }
  Task<CallAnswer> call_tool(std::string, json, std::function<void()>) override { co_return json::object(); }
  Task<Status> close() override { co_return Status{}; }

 private:
  std::shared_ptr<BearerSource> bearer_;
};

// Close's grant is held to the chosen access, as it is first granted and when it is renewed while the sign-in
// is verified: a grant that names a wider scope fails the attempt, and nothing is saved.
TEST_F(ManagedService, ACloseGrantWidenedWhileVerifyingIsNotSaved) {
  clock->set_system(test::ManualClock::at_unix_seconds(1'767'225'600));
  test::FakeHttpServer server{{.tls = true}};
  auto answer = [](json body, int status) {
    return test::FakeReply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
  };
  server.on("GET", "/.well-known/oauth-protected-resource/mcp",
            answer({{"resource", server.url("/mcp")}, {"authorization_servers", {server.url("")}}}, 200));
  server.on("GET", "/.well-known/oauth-authorization-server",
            answer({{"issuer", server.url("")},
                    {"authorization_endpoint", server.url("/authorize")},
                    {"token_endpoint", server.url("/token")},
                    {"registration_endpoint", server.url("/register")},
                    {"scopes_supported", {"mcp.read", "mcp.write_safe", "offline_access"}},
                    {"code_challenge_methods_supported", {"S256"}}},
                   200));
  server.on("POST", "/register", [&](const test::RecordedRequest& request) {
    return answer({{"client_id", "c1"}, {"redirect_uris", json::parse(request.body)["redirect_uris"]}}, 201);
  });
  std::atomic<int> renewals{0};
  std::atomic<bool> widen_first{false};
  // The first token lives 10 seconds, so the verification's first request renews it.
  server.on("POST", "/token", [&](const test::RecordedRequest& request) {
    const bool renewal = request.body.find("grant_type=refresh_token") != std::string::npos;
    if (renewal) ++renewals;
    const bool wide = renewal || widen_first;
    return answer({{"access_token", renewal ? "a2" : "a1"},
                   {"token_type", "Bearer"},
                   {"expires_in", 10},
                   {"refresh_token", "r1"},
                   {"scope", wide ? "mcp.read mcp.write_safe offline_access" : "mcp.read offline_access"}},
                  200);
  });
  origins["CLOSE"] = server.url("");
  trust = IntegrationHttpTrust{.extra_ca_pem = server.certificate_pem(), .system_roots = false, .ca_files = {}};
  int connects = 0;
  connect = [&connects](ProviderTarget target) -> Task<Result<std::unique_ptr<ProviderSession>>> {
    ++connects;
    co_return std::make_unique<BearerSession>(target.bearer);
  };
  auto managed = service();
  const struct {
    bool widened_at_sign_in;
    std::string error;
    int connects;
    int renewals;
  } cases[] = {
      {true, "Close granted more access than selected. Revoke Tavrin in Close and reconnect with the requested "
             "permissions.", 0, 0},
      {false, "Could not save integration credentials", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    widen_first = c.widened_at_sign_in;
    connects = 0;
    renewals = 0;
    // The user's browser: it opens the published address and comes back to the loopback callback with a code.
    std::thread browser([&] {
      std::string url;
      const bool published = test::eventually([&] {
        auto active = managed->active_attempt("close");
        if (!active || active->is_null() || (*active)["attempt"]["authorization_url"].is_null()) return false;
        url = (*active)["attempt"]["authorization_url"].get<std::string>();
        return true;
      });
      if (!published) {
        ADD_FAILURE() << "no authorization URL came";
        return;
      }
      std::string state;
      std::string redirect;
      const auto fields = form_decode_fields(url.substr(url.find('?') + 1)).value();
      for (const auto& [name, field] : fields) {
        if (name == "state") state = field;
        if (name == "redirect_uri") redirect = field;
      }
      const std::string authority = redirect.substr(std::string("http://").size(), redirect.find('/', 7) - 7);
      const auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(authority.find(':') + 1)));
      const std::string path = redirect.substr(redirect.find('/', 7));
      test::loopback_exchange(port, "GET " + path + "?state=" + form_encode(state) + "&code=k HTTP/1.1\r\nHost: " +
                                        authority + "\r\n\r\n");
    });
    auto started = run_current_thread(
        managed->start_connection(json{{"provider_id", "close"}, {"auth_method", "oauth"}, {"access_mode", "read"}}));
    if (started) run_current_thread(managed->attempt_finished((*started)["id"].get<std::string>()));
    browser.join();
    ASSERT_TRUE(started) << started.error().what();
    EXPECT_EQ(connects, c.connects);
    EXPECT_EQ(renewals.load(), c.renewals);
    const json ended = json::parse(managed->attempt((*started)["id"].get<std::string>())->dump());
    EXPECT_EQ(ended["phase"], "error");
    EXPECT_EQ(ended["error"], c.error);
    EXPECT_EQ(value("SELECT count(*) FROM integration_connections"), "0");
    EXPECT_EQ(listed(*managed), json::array());
  }
}

// A finished attempt stays readable when another app's start comes in, and a change of the connection ends
// a running attempt at once, before its flow finishes.
TEST_F(ManagedService, AttemptsEndCancelledOnAChangeAndStayReadableAfterwards) {
  saved(kGithubId, "github");
  auto managed = service();
  auto first = run_current_thread(managed->start_connection(
      json{{"provider_id", "linear"}, {"auth_method", "api_key"}, {"access_mode", "read"}, {"api_key", "k"}}));
  ASSERT_TRUE(first) << first.error().what();
  const std::string first_id = (*first)["id"];
  run_current_thread(managed->attempt_finished(first_id));
  ASSERT_EQ((*managed->attempt(first_id))["phase"], "complete");

  provider->hold.emplace();
  const AsyncEvent release = *provider->hold;
  run_current_thread([&]() -> Task<void> {
    auto starting = managed->start_connection(json{{"provider_id", "github"}, {"auth_method", "api_key"},
                                                   {"access_mode", "read"}, {"api_key", "k2"}, {"connection_id", kGithubId}});
    Result<nlohmann::ordered_json> reconnect = co_await std::move(starting);
    EXPECT_TRUE(reconnect);
    if (!reconnect) co_return;
    const std::string id = (*reconnect)["id"];
    Status entered = co_await provider->entered.wait();
    (void)entered;
    (*managed->lookup_connection(kGithubId))->generation.advance();
    for (int turn = 0; turn < 100 && (*managed->attempt(id))["phase"] == "verifying"; ++turn) {
      co_await sleep_for(milliseconds(0));
    }
    EXPECT_EQ((*managed->attempt(id))["phase"], "cancelled") << "ended while its provider still held the listing";
    release.set();
    co_await managed->attempt_finished(id);
  }());
  EXPECT_EQ((*managed->attempt(first_id))["phase"], "complete");
  EXPECT_EQ(value("SELECT label || updated_at FROM integration_connections WHERE provider_id='github'"), "Stored 2t");
}

// A new connection whose commit finds the app database's connection thread gone ends in error with that
// reason and leaves the connection table as it was.
TEST_F(ManagedService, ACommitWithoutTheDatabaseThreadLeavesNoConnection) {
  auto managed = service();
  provider->hold.emplace();
  const AsyncEvent release = *provider->hold;
  run_current_thread([&]() -> Task<void> {
    auto starting = managed->start_connection(
        json{{"provider_id", "github"}, {"auth_method", "api_key"}, {"access_mode", "read"}, {"api_key", "k"}});
    Result<nlohmann::ordered_json> started = co_await std::move(starting);
    EXPECT_TRUE(started);
    if (!started) co_return;
    Status entered = co_await provider->entered.wait();
    (void)entered;
    EXPECT_TRUE(db().connection().close());
    release.set();
    co_await managed->attempt_finished((*started)["id"].get<std::string>());
    auto ended = managed->attempt((*started)["id"].get<std::string>());
    EXPECT_EQ((*ended)["phase"], "error");
    EXPECT_EQ((*ended)["error"], "Integration database unavailable");
  }());
  EXPECT_EQ(listed(*managed), json::array());
  EXPECT_EQ(provider->closed, 1) << "the verified session is let go";
}

// A cancel wins over a reconnect's commit while the commit waits for a running tool call and while it
// closes the connection's running connection: the attempt ends cancelled, the saved row and credential
// stay as they were.
TEST_F(ManagedService, ACancelDuringAReconnectsCommitWritesNothing) {
  saved(kGithubId, "github");
  auto managed = service();
  ASSERT_TRUE(run_current_thread(managed->inspect_tools(kGithubId)));  // opens the running connection
  const std::string row = value("SELECT label || updated_at || auth_method FROM integration_connections");
  const std::string secret = value("SELECT value FROM secrets WHERE key LIKE 'integrations.connection.%'");
  auto reconnect = [&]() -> Task<std::string> {
    auto starting = managed->start_connection(json{{"provider_id", "github"}, {"auth_method", "api_key"},
                                                   {"access_mode", "read"}, {"api_key", "k2"}, {"connection_id", kGithubId}});
    Result<nlohmann::ordered_json> started = co_await std::move(starting);
    EXPECT_TRUE(started) << started.error().what();
    co_return started ? (*started)["id"].get<std::string>() : std::string();
  };

  provider->call_hold.emplace();
  const AsyncEvent call_release = *provider->call_hold;
  run_current_thread([&]() -> Task<void> {
    const Executor executor = co_await boost::asio::this_coro::executor;
    AsyncEvent call_done;
    spawn(executor, [](std::shared_ptr<ManagedIntegrationService> owner, AsyncEvent done) -> Task<void> {
      auto calling = owner->run_connection_operation(kGithubId, CallToolOperation{.tool = "search"}, milliseconds(120'000));
      auto answered = co_await std::move(calling);
      EXPECT_TRUE(answered) << answered.error().what();
      done.set();
    }(managed, call_done));
    while (provider->called == 0) co_await sleep_for(milliseconds(0));
    const std::string id = co_await reconnect();
    EXPECT_TRUE(managed->cancel_attempt(id));
    for (int turn = 0; turn < 100 && (*managed->attempt(id))["phase"] == "verifying"; ++turn) {
      co_await sleep_for(milliseconds(0));
    }
    EXPECT_EQ((*managed->attempt(id))["phase"], "cancelled") << "ended while the call still held the connection";
    call_release.set();
    Status answered = co_await call_done.wait();
    (void)answered;
  }());

  provider->close_hold.emplace();
  const AsyncEvent release = *provider->close_hold;
  run_current_thread([&]() -> Task<void> {
    const std::string id = co_await reconnect();
    Status closing = co_await provider->closing.wait();
    (void)closing;
    EXPECT_TRUE(managed->cancel_attempt(id));
    release.set();
    co_await managed->attempt_finished(id);
    auto ended = managed->attempt(id);
    EXPECT_EQ((*ended)["phase"], "cancelled");
    EXPECT_EQ((*ended)["error"], nullptr);
  }());
  EXPECT_EQ(value("SELECT label || updated_at || auth_method FROM integration_connections"), row);
  EXPECT_EQ(value("SELECT value FROM secrets WHERE key LIKE 'integrations.connection.%'"), secret);
  EXPECT_EQ(listed(*managed)[0]["status"], "ready");
}

// A disconnect that comes while a reconnect's save waits its turn on the app database wins: the save
// writes nothing, the attempt ends cancelled, and the disconnect disables the connection as it was.
TEST_F(ManagedService, ADisconnectBeforeAReconnectsSaveRunsWritesNothing) {
  saved(kGithubId, "github");
  auto managed = service();
  ASSERT_EQ(listed(*managed).size(), 1u);  // started before the database thread is held
  std::promise<void> unblock;
  std::shared_future<void> unblocked = unblock.get_future().share();
  run_current_thread([&]() -> Task<void> {
    const Executor executor = co_await boost::asio::this_coro::executor;
    // Holds the database thread, so that the save queues behind it.
    std::promise<void> holding;
    std::future<void> held = holding.get_future();
    AsyncEvent blocker_done;
    spawn(executor, [](database::DatabaseHandle handle, std::promise<void>* holding, std::shared_future<void> unblocked,
                       AsyncEvent done) -> Task<void> {
      auto blocking = handle.call([holding, unblocked](database::Connection&) -> Status {
        holding->set_value();
        unblocked.wait();
        return Status{};
      });
      Status ran = co_await std::move(blocking);
      EXPECT_TRUE(ran);
      done.set();
    }(db().connection(), &holding, unblocked, blocker_done));
    held.wait();
    auto starting = managed->start_connection(json{{"provider_id", "github"}, {"auth_method", "api_key"},
                                                   {"access_mode", "read_write"}, {"api_key", "k2"}, {"connection_id", kGithubId}});
    Result<nlohmann::ordered_json> reconnect = co_await std::move(starting);
    EXPECT_TRUE(reconnect);
    if (!reconnect) co_return;
    const std::string id = (*reconnect)["id"];
    for (int turn = 0; turn < 20; ++turn) co_await sleep_for(milliseconds(0));  // the save reaches the queue
    std::optional<Status> disconnected;
    spawn(executor, [](std::shared_ptr<ManagedIntegrationService> owner, std::optional<Status>* out) -> Task<void> {
      auto disconnecting = owner->disconnect(kGithubId);
      out->emplace(co_await std::move(disconnecting));
    }(managed, &disconnected));
    unblock.set_value();
    Status blocked = co_await blocker_done.wait();
    (void)blocked;
    co_await managed->attempt_finished(id);
    while (!disconnected) co_await sleep_for(milliseconds(0));
    EXPECT_TRUE(*disconnected);
    EXPECT_EQ((*managed->attempt(id))["phase"], "cancelled");
  }());
  EXPECT_EQ(value("SELECT label || updated_at || access_mode || credential_enabled FROM integration_connections"),
            "Stored 2tread0");
  EXPECT_EQ(value("SELECT count(*) FROM secrets WHERE key LIKE 'integrations.connection.%'"), "0");
  const json connection = listed(*managed)[0];
  EXPECT_EQ(connection["status"], "disconnected");
  EXPECT_EQ(connection["access_mode"], "read");
}

TEST_F(ManagedService, AHungDiscoveryEndsAtItsDeadlineAndIsTriedAgain) {
  saved(kGithubId, "github");
  operation_limit = kHung;
  provider->hold.emplace();  // never released: the first discovery hangs
  auto managed = service();
  run_current_thread(managed->run_automatic_checks());
  EXPECT_EQ(provider->listed, 2);
  EXPECT_EQ(pauses, std::vector<milliseconds>{milliseconds(5000)});
  EXPECT_EQ(listed(*managed)[0]["status"], "ready");
  // An operation that hangs past its deadline says so and leaves the connection unavailable.
  provider->hold.emplace();
  auto hung = run_current_thread(managed->run_connection_operation(kGithubId, ListToolsOperation{}, kHung));
  EXPECT_EQ(hung ? std::string("answered") : hung.error().what(), "Integration tool discovery timed out. Retry is safe.");
  EXPECT_EQ(listed(*managed)[0]["message"], "Integration tool discovery timed out. Retry is safe.");
  EXPECT_EQ(listed(*managed)[0]["status"], "unavailable");
}

// A tool call without an answer within its own limit fails as one whose outcome is unknown, and leaves
// the connection unavailable.
TEST_F(ManagedService, ACallPastItsOwnLimitFails) {
  saved(kGithubId, "github");
  call_limit = kHung;  // its timer ends once the call is held
  provider->call_hold.emplace();  // never released
  auto managed = service();
  auto answer = run_current_thread(
      managed->run_connection_operation(kGithubId, CallToolOperation{.tool = "search"}, milliseconds(120'000)));
  const std::string unknown = "The integration request timed out. Its remote outcome may be unknown; check before retrying.";
  EXPECT_EQ(answer ? answer->dump() : answer.error().what(), unknown);
  EXPECT_EQ(listed(*managed)[0]["status"], "unavailable");
  EXPECT_EQ(listed(*managed)[0]["message"], unknown);
}

// The app database refusing a statement (a TEMP trigger raising "boom") leaves the step's own sentence.
TEST_F(ManagedService, DatabaseFailuresOfDisconnectAndForgetAreTold) {
  saved(kGithubId, "github");
  auto managed = service();
  exec("CREATE TEMP TRIGGER no_update BEFORE UPDATE ON integration_connections BEGIN SELECT RAISE(ABORT,'boom'); END");
  auto disconnected = run_current_thread(managed->disconnect(kGithubId));
  EXPECT_EQ(disconnected ? "disconnected" : disconnected.error().what(),
            "Could not save disconnect. Try Remove before restarting Tavrin.");
  EXPECT_EQ(listed(*managed)[0]["message"], "Could not save disconnect. Try Remove before restarting Tavrin.");
  EXPECT_EQ(value("SELECT count(*) FROM secrets WHERE key LIKE 'integrations.connection.%'"), "0");
  exec("DROP TRIGGER no_update");
  exec("CREATE TEMP TRIGGER no_delete BEFORE DELETE ON integration_connections BEGIN SELECT RAISE(ABORT,'boom'); END");
  auto forgotten = run_current_thread(managed->forget(kGithubId));
  EXPECT_EQ(forgotten ? "forgotten" : forgotten.error().what(), "Could not remove the saved connection. Try Remove again.");
  EXPECT_EQ(listed(*managed)[0]["status"], "disconnected");
  exec("DROP TRIGGER no_delete");
  EXPECT_TRUE(run_current_thread(managed->forget(kGithubId)));
  EXPECT_EQ(listed(*managed), json::array());
}

TEST_F(ManagedService, AConflictingDisconnectStopsAtTheProviderWideUpdateAndACredentialLeftBehindIsTold) {
  saved(kLinearA, "linear");
  saved(kLinearB, "linear");
  auto managed = service();
  exec("CREATE TEMP TRIGGER no_update BEFORE UPDATE ON integration_connections BEGIN SELECT RAISE(ABORT,'boom'); END");
  auto disconnected = run_current_thread(managed->disconnect(kLinearA));
  ASSERT_FALSE(disconnected);
  const std::string prefix =
      "Could not disable the conflicting saved connections. Restore database access and try Remove again: ";
  EXPECT_TRUE(disconnected.error().what().starts_with(prefix + "app sqlite call")) << disconnected.error().what();
  EXPECT_NE(disconnected.error().what().find("boom"), std::string::npos) << disconnected.error().what();
  EXPECT_EQ(listed(*managed)[0]["message"], disconnected.error().what());
  EXPECT_EQ(listed(*managed)[0]["status"], "disconnected");
  // Nothing else was done: both rows enabled, both credentials kept.
  EXPECT_EQ(value("SELECT group_concat(credential_enabled) FROM integration_connections"), "1,1");
  EXPECT_EQ(value("SELECT count(*) FROM secrets WHERE key LIKE 'integrations.connection.%'"), "2");
  exec("DROP TRIGGER no_update");

  // The rows are written, but the credential cannot be deleted: that is what the user is asked to repeat.
  exec("CREATE TEMP TRIGGER no_secret_delete BEFORE DELETE ON secrets BEGIN SELECT RAISE(ABORT,'boom'); END");
  disconnected = run_current_thread(managed->disconnect(kLinearA));
  EXPECT_EQ(disconnected ? "disconnected" : disconnected.error().what(),
            "Connection is disabled, but credential cleanup failed. Try Remove again.");
  EXPECT_EQ(listed(*managed)[0]["message"], "Connection is disabled, but credential cleanup failed. Try Remove again.");
  EXPECT_EQ(value("SELECT group_concat(credential_enabled) FROM integration_connections"), "0,0");
  exec("DROP TRIGGER no_secret_delete");
  EXPECT_TRUE(run_current_thread(managed->disconnect(kLinearA)));
  EXPECT_EQ(listed(*managed)[0]["message"], nullptr);
  EXPECT_EQ(value("SELECT group_concat(key) FROM secrets WHERE key LIKE 'integrations.connection.%'"),
            std::string("integrations.connection.") + kLinearB);
}

TEST_F(ManagedService, QuitClosesOpenSessionsAndASlowCloseIsToldAtReconnectAndDisconnect) {
  saved(kGithubId, "github");
  auto managed = service();
  run_current_thread(managed->close_provider_sessions());
  EXPECT_EQ(provider->closed, 0) << "no running connection yet";
  ASSERT_TRUE(run_current_thread(managed->inspect_tools(kGithubId)));
  // An operation still running at quit keeps its connection: the quit does not wait for it.
  while_a_listing_holds_github(*managed, [&](AsyncEvent release) -> Task<void> {
    auto quitting = managed->close_provider_sessions();
    co_await std::move(quitting);
    EXPECT_EQ(provider->closed, 0);
    release.set();
  });
  run_current_thread(managed->close_provider_sessions());
  run_current_thread(managed->close_provider_sessions());
  EXPECT_EQ(provider->closed, 1);

  // A reconnect closes the running connection before anything is written: one still closing at its bound
  // ends the attempt with that text and keeps the old credential.
  const std::string stored = value("SELECT value FROM secrets WHERE key LIKE 'integrations.connection.%'");
  ASSERT_TRUE(run_current_thread(managed->inspect_tools(kGithubId)));
  provider->close_failure = "Integration session is still closing. Try again shortly.";
  auto reconnect = run_current_thread(managed->start_connection(json{{"provider_id", "github"}, {"auth_method", "api_key"},
                                                                     {"access_mode", "read"}, {"api_key", "k2"},
                                                                     {"connection_id", kGithubId}}));
  ASSERT_TRUE(reconnect) << reconnect.error().what();
  run_current_thread(managed->attempt_finished((*reconnect)["id"].get<std::string>()));
  const auto ended = managed->attempt((*reconnect)["id"].get<std::string>());
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["phase"], "error");
  EXPECT_EQ((*ended)["error"], "Integration session is still closing. Try again shortly.");
  EXPECT_EQ(value("SELECT value FROM secrets WHERE key LIKE 'integrations.connection.%'"), stored);

  ASSERT_TRUE(run_current_thread(managed->inspect_tools(kGithubId)));
  auto disconnected = run_current_thread(managed->disconnect(kGithubId));
  EXPECT_EQ(disconnected ? "disconnected" : disconnected.error().what(),
            "Connection is disabled. Integration session is still closing. Try again shortly.");
  EXPECT_EQ(listed(*managed)[0]["message"], "Connection is disabled. Integration session is still closing. Try again shortly.");
  EXPECT_EQ(value("SELECT credential_enabled FROM integration_connections"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM secrets WHERE key LIKE 'integrations.connection.%'"), "0");
}

// Radar's Linear import: every page through the connection's operation path, all or nothing.
TEST_F(ManagedService, LinearImportReadsEveryPageOrKeepsNothing) {
  saved(kLinearA, "linear");
  auto page = [](json payload) -> CallAnswer { return json{{"structuredContent", std::move(payload)}}; };
  auto issue = [](std::string id, std::string title) { return json{{"id", id}, {"title", title}}; };
  auto list_issues = [](json properties) {
    return std::vector<json>{json{{"name", "list_issues"}, {"inputSchema", {{"properties", std::move(properties)}}}}};
  };
  struct Case {
    std::string name;
    std::vector<json> tools;
    std::vector<CallAnswer> pages;
    std::string outcome;  // the record ids joined by ",", or the failure
    std::vector<std::string> cursors;  // the cursor argument each request carried ("-" for none)
  };
  const json with_after = {{"assignee", nullptr}, {"after", {{"type", "string"}}}};
  const json with_cursor = {{"assignee", {{"type", "string"}}}, {"cursor", {{"type", "string"}}}};
  std::vector<Case> cases = {
      {"no tool", {json{{"name", "other"}}}, {}, "This Linear connection does not expose list_issues", {}},
      {"no filter", {json{{"name", "list_issues"}, {"inputSchema", json::object()}}}, {},
       "Linear's issue filter changed; reconnect or update Tavrin before importing.", {}},
      {"two pages by after", list_issues(with_after),
       {page({{"issues", {issue("1", "a")}}, {"pageInfo", {{"hasNextPage", true}, {"endCursor", "A"}}}}),
        page({{"issues", {issue("2", "b")}}, {"hasNextPage", false}, {"pageInfo", {{"hasNextPage", true}}}})},
       "linear:0123456789abcdef0123456789abcdef:1,linear:0123456789abcdef0123456789abcdef:2", {"-", "after=A"}},
      {"an array in a text item", list_issues(with_cursor),
       {json{{"content", {{{"type", "text"}, {"text", R"([{"uuid":"u","title":"t"}])"}}}}}},
       "linear:0123456789abcdef0123456789abcdef:u", {"-"}},
      {"a repeated cursor", list_issues(with_cursor),
       {page({{"issues", json::array()}, {"hasNextPage", true}, {"cursor", "A"}}),
        page({{"issues", json::array()}, {"hasNextPage", "yes"}, {"pageInfo", {{"hasNextPage", true}, {"endCursor", "B"}}}}),
        page({{"issues", {issue("3", "c")}}, {"hasNextPage", true}, {"endCursor", "A"}})},
       "Linear pagination did not advance. Existing tasks were kept.", {"-", "cursor=A", "cursor=B"}},
      {"an incomplete issue", list_issues(with_cursor), {page({{"issues", {json{{"id", "4"}}}}})},
       "Linear returned an incomplete issue. Existing tasks were kept.", {"-"}},
      {"no issue list", list_issues(with_cursor), {page({{"nodes", json::array()}})}, "Linear returned no issue list", {"-"}},
      {"rejected", list_issues(with_cursor), {json{{"isError", true}, {"structuredContent", {{"issues", json::array()}}}}},
       "Linear rejected the request. Check the connection in Integrations.", {"-"}},
  };
  // Every page promises another under a new cursor: the hundredth request is the last one made.
  Case endless{"endless pages", list_issues(with_cursor), {}, "Linear returned too many pages. Existing tasks were kept.",
               {"-"}};
  for (int n = 0; n < 101; ++n) {
    endless.pages.push_back(page({{"issues", {issue(std::to_string(n), "t")}}, {"hasNextPage", true},
                                  {"cursor", "p" + std::to_string(n)}}));
    if (n < 99) endless.cursors.push_back("cursor=p" + std::to_string(n));
  }
  cases.push_back(std::move(endless));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider = std::make_shared<ScriptedProvider>();
    provider->listings = {c.tools};
    provider->calls.assign(c.pages.begin(), c.pages.end());
    auto managed = service();
    auto imported = run_current_thread(import_linear_connection(*managed, kLinearA));
    std::string outcome;
    if (!imported) {
      outcome = imported.error().what();
    } else {
      for (const json& record : *imported) outcome += (outcome.empty() ? "" : ",") + record["id"].get<std::string>();
    }
    EXPECT_EQ(outcome, c.outcome);
    std::vector<std::string> cursors;
    for (const json& arguments : provider->call_arguments) {
      EXPECT_EQ(arguments["assignee"], "me");
      EXPECT_EQ(arguments["limit"], 100);
      EXPECT_EQ(arguments["includeArchived"], false);
      std::string cursor = "-";
      for (const char* name : {"cursor", "after"}) {
        if (arguments.contains(name)) cursor = std::string(name) + "=" + arguments[name].get<std::string>();
      }
      cursors.push_back(cursor);
    }
    EXPECT_EQ(cursors, c.cursors);
  }
}

TEST(LinearIssue, RecordFieldsFallBackInOrder) {
  const auto record = import_linear_issue(
      json::parse(R"({"uuid":"u1","id":"LIN-1","identifier":"ENG-7","title":"T","url":"https://l/1",
                      "team":{"id":"team-1"},"state":{"name":"Done","type":"completed"},"dueDate":"2026-02-01"})"),
      "c", 42);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, json::parse(R"({"id":"linear:c:u1","remoteId":"u1","connection":"c","source":"managed:c","title":"T",
      "reference":"ENG-7","url":"https://l/1","team":"team-1","sourceStatus":"Done","closed":true,"dueDate":"2026-02-01",
      "status":"done","createdAt":42,"updatedAt":42})"));
  const auto bare = import_linear_issue(json::parse(R"({"id":"i","title":"T","team":"Core"})"), "c", 1);
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["reference"], "i");
  EXPECT_EQ((*bare)["team"], "Core");
  EXPECT_EQ((*bare)["sourceStatus"], "Unknown");
  EXPECT_EQ((*bare)["closed"], false);
  EXPECT_EQ((*bare)["status"], "accepted");
  EXPECT_EQ((*bare)["url"], nullptr);
  EXPECT_FALSE(import_linear_issue(json::parse(R"({"id":7,"title":"T"})"), "c", 1));
}

}  // namespace
}  // namespace tavrin::integrations::managed
