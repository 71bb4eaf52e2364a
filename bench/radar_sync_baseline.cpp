// A Radar baseline of 1,000 Gmail messages from the loopback Google (the listing, then 20 batch requests
// of 50 full messages, each message parsed and stored in a fresh cache) beside curl fetching the same 20
// batch answers from the same server in one run, and the program's batch transport fetching them alone:
// p50/p99 per pass, and last the ratio of the baseline's time per iteration to curl's ("x_curl").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "database/engine/engine.hpp"
#include "database/vault/memory_db.hpp"
#include "database/vec.hpp"
#include "fakes/fake_google.hpp"
#include "fakes/fake_google_workspace.hpp"
#include "integrations/google/gmail_batch.hpp"
#include "integrations/google/tokens.hpp"
#include "integrations/google/executor.hpp"
#include "memory/radar/sync.hpp"
#include "percentiles.hpp"
#include "platform/account_context.hpp"
#include "ratio_reporter.hpp"
#include "support/memory_secret_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace google = tavrin::integrations::google;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 1000;
constexpr std::size_t kBatch = 50;
constexpr const char* kAccount = "bench";

struct World {
  fs::path root;
  tavrin::test::FakeGoogle fake;
  std::vector<std::string> ids;
  std::shared_ptr<tavrin::test::MemorySecretStore> secrets = std::make_shared<tavrin::test::MemorySecretStore>();
  std::shared_ptr<google::GoogleAccountServices> account = std::make_shared<google::GoogleAccountServices>();
  std::shared_ptr<google::GoogleApiServices> api = std::make_shared<google::GoogleApiServices>();
  fs::path ca;
  std::vector<fs::path> bodies;

  explicit World(fs::path folder) : root(std::move(folder)) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<tavrin::test::FakeMailMessage> box;
    for (int i = 0; i < kMessages; ++i) {
      const std::string id = fmt::format("{:016x}", 0x18a0000000000000ull + static_cast<unsigned>(i));
      ids.push_back(id);
      box.push_back({.id = id, .from = fmt::format("Sender {} <sender{}@example.com>", i, i),
                     .subject = fmt::format("Message {}", i), .body = fmt::format("Body of message {}\r\n", i),
                     .internal_date = std::to_string(now_ms - 3'600'000 - i), .labels = {"INBOX"}});
    }
    tavrin::test::serve_fake_mailbox(fake.server(), box);
    tavrin::test::serve_fake_gmail_batch(fake.server(), box);
    // After the mailbox's own profile answer, which has no history point.
    fake.server().on("GET", "/gmail/v1/users/me/profile", [](const tavrin::test::RecordedRequest&) {
      return tavrin::test::FakeReply{.body = R"({"emailAddress":"alice@example.com","historyId":"1000"})"};
    });
    fake.server().on("GET", "/calendar/v3/calendars/primary/events", {.body = R"({"items":[]})"});

    const auto now_s = static_cast<std::uint64_t>(now_ms / 1000);
    for (auto service : {google::GoogleService::gmail, google::GoogleService::calendar}) {
      google::GoogleToken token{.refresh_token = "1//r", .access_token = "ya29.bench", .expires_at = now_s + 86'400,
                                .email = "alice@example.com", .client_id = "c", .client_secret = "s",
                                .granted_scopes = std::nullopt};
      secrets->values[google::google_token_key(service)] = google::write_google_token_json(token).value();
    }
    account->secrets = secrets;
    account->client_config = fake.client_config();
    api->account = account;
    api->discovery.client_config = fake.client_config();
    api->client_config = fake.client_config();
    api->cache_dir = [dir = root / "discovery"]() -> tavrin::Result<fs::path> {
      fs::create_directories(dir);
      return dir;
    };

    ca = root / "google-ca.pem";
    std::ofstream(ca) << fake.server().certificate_pem();
    for (std::size_t at = 0; at < ids.size(); at += kBatch) {
      std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                     ids.begin() + static_cast<std::ptrdiff_t>(std::min(at + kBatch, ids.size())));
      bodies.push_back(root / fmt::format("batch-{}.txt", bodies.size()));
      std::ofstream(bodies.back(), std::ios::binary)
          << google::build_gmail_batch_body(chunk, google::kGmailBatchBoundary, "full");
    }
  }

  // One curl run posting every batch body over one kept connection.
  std::string curl_command() const {
    std::string command = "curl -sS --fail-with-body";
    for (const fs::path& body : bodies) {
      if (&body != &bodies.front()) command += " --next";
      command += fmt::format(" --connect-to gmail.googleapis.com:443:127.0.0.1:{} --cacert '{}' -o /dev/null"
                             " -H 'Authorization: Bearer ya29.bench'"
                             " -H 'Content-Type: multipart/mixed; boundary={}' --data-binary '@{}'"
                             " https://gmail.googleapis.com/batch/gmail/v1",
                             fake.server().port(), ca.string(), google::kGmailBatchBoundary, body.string());
    }
    return command;
  }
};

World& world() {
  static World instance(fs::path(std::getenv("XDG_DATA_HOME")).parent_path());
  return instance;
}

void report(benchmark::State& state, std::vector<double>& micros) {
  const auto [p50, p99] = tavrin::bench::percentiles(std::move(micros));
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["messages"] = kMessages;
}

void BM_CurlBatches(benchmark::State& state) {
  World& w = world();
  const std::string command = w.curl_command();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, micros);
}

// The same 20 batch answers through the program's batch transport alone, so that the baseline row
// splits into fetching and storing.
void BM_GmailBatchFetch(benchmark::State& state) {
  World& w = world();
  google::GmailBatchTransport batch(*w.account, tavrin::integrations::google::google_method_caller(w.api));
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto fetched = tavrin::run_current_thread([&]() -> tavrin::Task<tavrin::Status> {
      for (std::size_t at = 0; at < w.ids.size(); at += kBatch) {
        std::vector<std::string> chunk(w.ids.begin() + static_cast<std::ptrdiff_t>(at),
                                       w.ids.begin() + static_cast<std::ptrdiff_t>(std::min(at + kBatch, w.ids.size())));
        auto entries = co_await batch.fetch_gmail_batch(std::move(chunk), "full");
        if (!entries) co_return tavrin::fail(entries.error());
      }
      co_return tavrin::Status{};
    }());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!fetched) state.SkipWithError(fetched.error().what().c_str());
  }
  report(state, micros);
}

void BM_RadarBaseline(benchmark::State& state) {
  World& w = world();
  std::vector<double> micros;
  int pass = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path vault = w.root / "data" / "Tavrin" / "profiles" / kAccount / "memory" / fmt::format("v{}", pass++);
    fs::create_directories(vault);
    auto db = tavrin::run_current_thread(tavrin::database::vault::open_vault_index(vault, {}));
    if (!db) {
      state.SkipWithError(db.error().what().c_str());
      break;
    }
    auto call_google_method = tavrin::integrations::google::google_method_caller(w.api);
    auto batch = std::make_shared<google::GmailBatchTransport>(*w.account, call_google_method);
    tavrin::memory::radar::RadarSync sync({
        .db = *db,
        .vault_root = vault,
        .google = w.account,
        .call_google_method = std::move(call_google_method),
        .fetch_gmail_messages = [batch](std::vector<std::string> ids, std::string format) {
          return batch->fetch_radar_gmail_messages(std::move(ids), std::move(format));
        },
    });
    state.ResumeTiming();
    const auto start = Clock::now();
    auto ran = tavrin::run_current_thread(sync.run_or_join(tavrin::memory::radar::RadarSyncTrigger::manual));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!ran.report || !ran.report->ok || ran.report->services.empty() || ran.report->services[0].added != kMessages) {
      state.SkipWithError(ran.report ? ran.report->error.value_or("not every message was added").c_str()
                                     : ran.report.error().what().c_str());
      break;
    }
  }
  report(state, micros);
}

// Twenty passes each: the Discovery document is fetched by the first pass only, as in a running program.
BENCHMARK(BM_CurlBatches)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_GmailBatchFetch)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RadarBaseline)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  char folder[] = "/tmp/tavrin-bench-radar-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const fs::path root = folder;
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  fs::create_directories(root / "home");
  (void)tavrin::platform::set_account_context(kAccount);
  // As in the program: the encrypting engine and sqlite-vec before anything opens a database.
  if (!tavrin::database::engine::initialize_engine()) return 1;
  (void)tavrin::database::register_vec_extension();
  benchmark::Initialize(&argc, argv);
  tavrin::bench::RatioReporter reporter("BM_RadarBaseline", "BM_CurlBatches", [](double ratio) {
    fmt::print("radar baseline / curl batches: {:.2f} x_curl ({} messages, {} batches)\n", ratio, kMessages,
               kMessages / kBatch);
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(root);
  return 0;
}
