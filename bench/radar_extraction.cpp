// The to-do extraction's own costs beside their baselines, in one run: a whole pass over a memory index
// holding 40 threads and 40 events (selection, the model step three at a time, one store per source,
// the finish) through the in-process road to an OpenAI-compatible provider on loopback that answers at
// once, beside 80 bare completions through the same road to the same provider, three at a time; the
// model step of those 80 sources alone against an instant scripted model, beside 80 bare calls of that
// model; and the learning profile built from 10,000 reviews, beside a bare read of the same review rows.
// Rows carry p50 and p99 in microseconds; the closing lines give each measured row's time over its
// baseline's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "database/connection.hpp"
#include "database/db.hpp"
#include "database/engine/engine.hpp"
#include "database/vec.hpp"
#include "database/row_reader.hpp"
#include "database/vault/memory_db.hpp"
#include "database/vault/migrations.hpp"
#include "fakes/fake_chat_completion.hpp"
#include "fakes/fake_http_server.hpp"
#include "memory/radar/extraction/learning_profile.hpp"
#include "memory/radar/extraction/model_call.hpp"
#include "memory/radar/extraction/pass.hpp"
#include "models/provider_store_support.hpp"
#include "percentiles.hpp"
#include "ratio_table.hpp"
#include "platform/account_context.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::memory::radar::extraction;
using nlohmann::json;
using Answer = std::expected<json, TodoModelError>;

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr int kSources = 40;
constexpr int kReviews = 10'000;
constexpr const char* kAccount = "u-bench";

const std::string kReply =
    R"([{"type":"ask","title":"Send the revised deck","person":"Nadia","person_email":"nadia@example.com",)"
    R"("date":"2027-01-15","date_inferred":false,"amount":null,"confidence":0.8,"fulfilled":false,)"
    R"("evidence":"please send the revised deck"}])";

TodoCompletion instant_model() {
  return [](json) -> Task<Answer> { co_return json{{"role", "assistant"}, {"content", kReply}}; };
}

std::vector<ExtractionSource> sources() {
  std::vector<ExtractionSource> out;
  for (int i = 0; i < kSources; ++i) {
    ExtractionSource thread{.kind = "thread", .id = "t" + std::to_string(i), .content_hash = "h", .messages = {},
                            .event = std::nullopt};
    for (int m = 0; m < 4; ++m) {
      thread.messages.push_back({.id = "m" + std::to_string(m),
                                 .thread_id = thread.id,
                                 .account = "me@example.com",
                                 .from_email = m % 2 ? "me@example.com" : "nadia@example.com",
                                 .from_name = "Nadia",
                                 .to_json = R"([{"email":"me@example.com"}])",
                                 .subject = "The deck",
                                 .snippet = "",
                                 .body_text = std::string(800, 'x') + " Could you please send the revised deck?",
                                 .internal_date = kNow - m * 3'600'000,
                                 .is_from_me = m % 2 == 1});
    }
    out.push_back(std::move(thread));
    ExtractionEvent event{.id = "e" + std::to_string(i),
                          .account = "me@example.com",
                          .summary = "Deck review",
                          .description = "Please send the revised deck before the call",
                          .organizer_json = R"({"email":"nadia@example.com","name":"Nadia"})",
                          .attendees_json = R"([{"email":"me@example.com","responseStatus":"accepted"}])",
                          .my_response = "accepted",
                          .location = "Room 1",
                          .start_ms = kNow + 86'400'000,
                          .end_ms = kNow + 90'000'000};
    out.push_back({.kind = "event", .id = event.id, .content_hash = "h", .messages = {}, .event = std::move(event)});
  }
  return out;
}

void report(benchmark::State& state, std::vector<double> micros) {
  const bench::Percentiles p = bench::percentiles(std::move(micros));
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
}

template <class F>
void timed(benchmark::State& state, F body) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report(state, std::move(micros));
}

// In batches of three, as the pass hands them out; the instant model answers each at once.
Task<int> model_step(const TodoModelServices& services, const std::vector<ExtractionSource>& all) {
  int candidates = 0;
  for (std::size_t i = 0; i < all.size(); i += 3) {
    std::vector<Task<SourceOutcome>> batch;
    for (std::size_t j = i; j < std::min(all.size(), i + 3); ++j) batch.push_back(extract_one_source(services, all[j], "m"));
    for (Task<SourceOutcome>& task : batch) {
      SourceOutcome outcome = co_await std::move(task);
      if (outcome.parsed) candidates += static_cast<int>(outcome.parsed->candidates.size());
    }
  }
  co_return candidates;
}

void BM_ModelStep80Sources(benchmark::State& state) {
  const std::vector<ExtractionSource> all = sources();
  TodoModelServices services;
  services.complete = instant_model();
  timed(state, [&] {
    const int found = run_current_thread(model_step(services, all));
    if (found != 2 * kSources) state.SkipWithError("the reply was not read");
  });
}

Task<int> bare_completions(const TodoCompletion& model) {
  int answered = 0;
  for (int i = 0; i < 2 * kSources; ++i) {
    json body = json::object();
    body["model"] = "m";
    Answer answer = co_await model(std::move(body));
    answered += answer.has_value() ? 1 : 0;
  }
  co_return answered;
}

void BM_Bare80Completions(benchmark::State& state) {
  const TodoCompletion model = instant_model();
  timed(state, [&] { benchmark::DoNotOptimize(run_current_thread(bare_completions(model))); });
}

// The provider on loopback: every request gets the one ask at once.
tavrin::test::FakeReply instant_provider_reply(const tavrin::test::RecordedRequest& request) {
  return tavrin::test::chat_completion_reply(request, kReply);
}

// The index of the pass rows, the provider and a registry naming it "acme"; made once for both rows.
struct PassWorld {
  tavrin::test::FakeHttpServer provider;
  models::providers::test_support::MemoryProviderStore registry;
  models::routing::RouteServices route_services;
  std::optional<database::vault::Db> db;
  std::filesystem::path vault;
  std::int64_t now = 0;

  PassWorld() {
    provider.on("POST", "/v1/chat/completions", instant_provider_reply);
    models::providers::Provider acme{.id = "acme", .display_name = "Acme", .base_url = provider.url("/v1"),
                                     .api_key = "sk-bench", .models = {"up-model"}};
    if (!run_current_thread(registry.registry().upsert(acme))) std::abort();
    vault = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "Tavrin" / "profiles" / kAccount / "memory" /
            "default";
    std::filesystem::create_directories(vault);
    auto opened = run_current_thread(database::vault::open_vault_index(vault, {}));
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().what().c_str());
      std::abort();
    }
    db.emplace(std::move(*opened));
    now = static_cast<std::int64_t>(unix_millis(real_clock().system_now()));
    std::string sql = "BEGIN;";
    const std::string body = std::string(800, 'x') + " Could you please send the revised deck?";
    for (int i = 0; i < kSources; ++i) {
      const std::string thread = "t" + std::to_string(i);
      for (int m = 0; m < 4; ++m) {
        const bool mine = m % 2 == 1;
        sql += "INSERT INTO radar_messages (id, thread_id, account, from_name, from_email, subject, body_text, "
               "internal_date, is_from_me, content_hash, first_seen_at, last_seen_at) VALUES ('" + thread + "m" +
               std::to_string(m) + "', '" + thread + "', 'me@example.com', 'Nadia', '" +
               (mine ? "me@example.com" : "nadia@example.com") + "', 'The deck', '" + body + "', " +
               std::to_string(now - (m + 1) * 3'600'000 - i) + ", " + (mine ? "1" : "0") + ", 'h', 1, 1);";
      }
      sql += "INSERT INTO radar_events (id, calendar_id, account, summary, description, start_ms, end_ms, "
             "organizer_json, attendees_json, my_response, location, content_hash, first_seen_at, last_seen_at) "
             "VALUES ('e" + std::to_string(i) + "', 'primary', 'me@example.com', 'Deck review', 'Please send the "
             "revised deck before the call', " + std::to_string(now + 86'400'000 + i) + ", " +
             std::to_string(now + 90'000'000 + i) + ", '{\"email\":\"nadia@example.com\",\"name\":\"Nadia\"}', "
             "'[{\"email\":\"me@example.com\",\"responseStatus\":\"accepted\"}]', 'accepted', 'Room 1', 'eh', 1, 1);";
    }
    sql += "COMMIT;";
    if (!exec(sql)) std::abort();
  }
  Status exec(std::string sql) const {
    return run_current_thread(db->call([sql = std::move(sql)](database::Connection& c) { return c.exec(sql); }));
  }
  TodoCompletion road() { return in_process_todo_completion(registry.registry(), route_services, std::nullopt); }
};

PassWorld& pass_world() {
  static PassWorld world;
  return world;
}

void BM_WholePass40Threads40Events(benchmark::State& state) {
  PassWorld& world = pass_world();
  ExtractionPassServices services{
      .db = *world.db, .raw_log_dir = world.vault / "raw", .app = std::nullopt, .analytics = {},
      .sources_enabled = {}, .epochs = [] { return memory::radar::AccountEpochs{}; }, .clock = {},
      .model = TodoModelServices{.complete = world.road(),
                                 .learning_profile = []() -> Task<Result<std::shared_ptr<const LearningProfile>>> {
                                   co_return std::make_shared<const LearningProfile>();
                                 },
                                 .pause = {}, .timings = {}, .zone = LocalZone::current(), .clock = {}},
      .wait_budget = {}};
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    // Every source is new again, and no suggestion is left to refresh.
    if (!world.exec("DELETE FROM radar_todo_sources; DELETE FROM radar_todos; DELETE FROM radar_meta WHERE key IN "
                    "('todos.last_extract_at', 'todos.last_extract_error', 'todos.pending_sources');")) {
      std::abort();
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto summary = run_current_thread(extract_radar_todos(services, "acme:up-model", std::chrono::minutes(10), {}));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // One asker and one ask everywhere: the first source adds the to-do, the other 79 refresh it.
    if (!summary || summary->processed != 2 * kSources || summary->failed != 0 ||
        summary->added + summary->updated != 2 * kSources) {
      state.SkipWithError(summary ? extraction_summary_json(*summary).dump().c_str() : summary.error().what().c_str());
      break;
    }
  }
  report(state, std::move(micros));
}

// The same 80 requests' road without the pass: routing, the provider's answer, the message; three at a time.
Task<void> bare_road_worker(const TodoCompletion& road, int& next, int& answered) {
  while (next < 2 * kSources) {
    ++next;
    json body = todo_request_body("acme:up-model", "Extract the to-dos.", "Could you please send the revised deck?",
                                  false);
    Answer answer = co_await road(std::move(body));
    answered += answer.has_value() ? 1 : 0;
  }
}

void BM_Bare80RoadCompletions(benchmark::State& state) {
  using namespace boost::asio::experimental::awaitable_operators;
  PassWorld& world = pass_world();
  const TodoCompletion road = world.road();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    int next = 0;
    int answered = 0;
    run_current_thread([&]() -> Task<void> {
      co_await (bare_road_worker(road, next, answered) && bare_road_worker(road, next, answered) &&
                bare_road_worker(road, next, answered));
    }());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (answered != 2 * kSources) {
      state.SkipWithError("a completion failed");
      break;
    }
  }
  report(state, std::move(micros));
}

// A memory index holding the reviews; made once per row, outside the timed loop.
database::Connection review_db() {
    auto opened = database::Connection::open(std::string(":memory:"));
    if (!opened) std::abort();
    if (auto migrated = database::run_migrations(*opened, database::vault::MEMORY_MIGRATIONS); !migrated) {
      std::fprintf(stderr, "%s\n", migrated.error().what().c_str());
      std::abort();
    }
    std::string sql = "BEGIN;";
    for (int i = 0; i < kReviews; ++i) {
      const std::string sender = "sender" + std::to_string(i % 400) + "@domain" + std::to_string(i % 40) + ".com";
      sql += "INSERT INTO radar_todo_feedback (todo_id, action, reason, title, kind, source_kind, sender_email, at) "
             "VALUES ('t" + std::to_string(i) + "', '" + (i % 3 ? "dismiss" : "accept") + "', " +
             (i % 3 ? "'not_a_task'" : "NULL") + ", 'Reply to " + sender + "', 'ask', 'message', '" + sender + "', " +
             std::to_string(kNow - i * 60'000) + ");";
    }
    sql += "COMMIT;";
    if (auto seeded = opened->exec(sql); !seeded) {
      std::fprintf(stderr, "%s\n", seeded.error().what().c_str());
      std::abort();
    }
    return std::move(*opened);
}

void BM_LearningProfile10kReviews(benchmark::State& state) {
  database::Connection conn = review_db();
  timed(state, [&] {
    auto profile = load_learning_profile(conn, kNow);
    if (!profile || profile->dismissed_total + profile->accepted_total != kReviews) state.SkipWithError("profile");
  });
}

void BM_BareRead10kReviews(benchmark::State& state) {
  database::Connection conn = review_db();
  timed(state, [&] {
    auto statement = conn.prepare(
        "SELECT COALESCE(f.learning_id, f.id), f.action, f.reason, f.detail, f.title, f.kind, f.person_name, "
        "f.person_email, f.source_kind, f.sender_email, f.at FROM radar_todo_feedback f WHERE f.at >= ?1 AND "
        "f.action IN ('accept', 'edit_accept', 'dismiss') ORDER BY f.at DESC, f.id DESC");
    if (!statement || !statement->bind(1, kNow - kLearningWindowMs)) std::abort();
    std::size_t rows = 0;
    while (true) {
      auto more = statement->step();
      if (!more || !*more) break;
      benchmark::DoNotOptimize(statement->get_text(1));
      ++rows;
    }
    if (rows != static_cast<std::size_t>(kReviews)) state.SkipWithError("rows");
  });
}

BENCHMARK(BM_WholePass40Threads40Events)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bare80RoadCompletions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelStep80Sources)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bare80Completions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LearningProfile10kReviews)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRead10kReviews)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Private folders for the routing profile and the pass's index.
  char folder[] = "/tmp/tavrin-bench-extraction-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::filesystem::path root = folder;
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  std::filesystem::create_directories(root / "home");
  (void)platform::set_account_context(kAccount);
  // The crypto library started on this thread is torn down at exit, not left behind by another thread's.
  (void)random_bytes(1);
  // The memory index's schema needs the engine and vec0 in place, as in the program.
  if (auto engine = database::engine::initialize_engine(); !engine) {
    std::fprintf(stderr, "%s\n", engine.error().what().c_str());
    return 1;
  }
  if (auto vec = database::register_vec_extension(); !vec) {
    std::fprintf(stderr, "%s\n", vec.error().what().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  bench::RatioTable reporter({{"BM_ModelStep80Sources", "BM_Bare80Completions"},
                               {"BM_LearningProfile10kReviews", "BM_BareRead10kReviews"},
                               {"BM_WholePass40Threads40Events", "BM_Bare80RoadCompletions"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
