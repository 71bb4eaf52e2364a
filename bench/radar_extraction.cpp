// The to-do extraction's own costs beside their baselines, in one run: the model step of 40 threads and
// 40 events (rendering, prompt, request body, reply reading and evidence check) against
// an instant scripted model, beside 80 bare calls of that model; and the learning profile built from
// 10,000 reviews, beside a bare read of the same review rows. Rows carry p50 and p99 in microseconds; the
// closing lines give each measured row's time over its baseline's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "database/connection.hpp"
#include "database/db.hpp"
#include "database/row_reader.hpp"
#include "database/vault/migrations.hpp"
#include "memory/radar/extraction/learning_profile.hpp"
#include "memory/radar/extraction/model_call.hpp"
#include "percentiles.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::memory::radar::extraction;
using nlohmann::json;
using Answer = std::expected<json, TodoModelError>;

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr int kSources = 40;
constexpr int kReviews = 10'000;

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

void BM_Bare80Completions(benchmark::State& state) {
  const TodoCompletion model = instant_model();
  auto eighty = [&]() -> Task<int> {
    int answered = 0;
    for (int i = 0; i < 2 * kSources; ++i) {
      Answer answer = co_await model(json{{"model", "m"}});
      answered += answer.has_value();
    }
    co_return answered;
  };
  timed(state, [&] { benchmark::DoNotOptimize(run_current_thread(eighty())); });
}

// A memory index holding the reviews; made once per row, outside the timed loop.
database::Connection review_db() {
    auto opened = database::Connection::open(std::string(":memory:"));
    if (!opened || !database::run_migrations(*opened, database::vault::MEMORY_MIGRATIONS)) std::abort();
    std::string sql = "BEGIN;";
    for (int i = 0; i < kReviews; ++i) {
      const std::string sender = "sender" + std::to_string(i % 400) + "@domain" + std::to_string(i % 40) + ".com";
      sql += "INSERT INTO radar_todo_feedback (todo_id, action, reason, title, kind, source_kind, sender_email, at) "
             "VALUES ('t" + std::to_string(i) + "', '" + (i % 3 ? "dismiss" : "accept") + "', " +
             (i % 3 ? "'not_a_task'" : "NULL") + ", 'Reply to " + sender + "', 'ask', 'message', '" + sender + "', " +
             std::to_string(kNow - i * 60'000) + ");";
    }
    sql += "COMMIT;";
    if (!opened->exec(sql)) std::abort();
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

BENCHMARK(BM_ModelStep80Sources)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bare80Completions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LearningProfile10kReviews)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRead10kReviews)->Unit(benchmark::kMicrosecond);

// The console report, then each measured row over its baseline.
class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("BM_ModelStep80Sources", "BM_Bare80Completions");
    ratio("BM_LearningProfile10kReviews", "BM_BareRead10kReviews");
  }

 private:
  void ratio(const std::string& measured, const std::string& baseline) {
    auto m = find(measured);
    auto b = find(baseline);
    if (m > 0 && b > 0) std::printf("%s / %s: %.2fx\n", measured.c_str(), baseline.c_str(), m / b);
  }
  double find(const std::string& prefix) const {
    for (const auto& [name, time] : times_) {
      if (name.starts_with(prefix)) return time;
    }
    return 0;
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
