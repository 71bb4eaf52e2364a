// The conversation workers' own costs beside bare app-database calls, in one run: one worker-loop scan of
// 200 conversations (each with a queued turn, a live adapter and an instant delivery pass, no execution)
// beside 200 bare calls; 1,000 reply chunks pumped through an instantly accepting transport until every one
// is acknowledged (32 per pass, as the worker runs them) beside 1,000 bare calls, and beside the same chunks
// through the run's statements and transactions alone with no thread hop (the floor the pump sits on), with
// short chunks and with chunks as long as a platform's message limit allows (whose rows spill to overflow
// pages); and the due query before one chunk at the start, the middle and the end of a reply of 1,000
// chunks beside one bare call. Rows carry p50 and p99 in microseconds; the closing lines give each
// measured row's time over its baseline's.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_folder.hpp"
#include "channels/conversations/delivery_pump.hpp"
#include "channels/conversations/registration.hpp"
#include "channels/conversations/service.hpp"
#include "channels/conversations/transport.hpp"
#include "channels/conversations/worker_loop.hpp"
#include "channels/store/admission.hpp"
#include "channels/store/deliveries.hpp"
#include "core/runtime.hpp"
#include "database/app/db.hpp"
#include "database/connection.hpp"
#include "database/engine/engine.hpp"
#include "platform/framework/app.hpp"
#include "ratio_table.hpp"
#include "timed.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::channels;

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr int kConversations = 200;
constexpr int kChunks = 1000;

class AcceptingTransport : public ChannelTransport {
 public:
  ChannelIdentity identity() override { return {"telegram", "bot", "@bot"}; }
  MessageLimit message_limit() override { return {4096, MessageLengthUnit::Utf16CodeUnits}; }
  std::optional<std::string> next_wire_id() override { return std::nullopt; }
  Task<InboundCheck> check_inbound(RemoteMessage) override { co_return InboundAllowed{}; }
  Task<std::optional<std::string>> check_chat_authorization(std::string) override { co_return std::nullopt; }
  Task<ChannelSendResult> send(OutboundChannelMessage message) override {
    co_return SendAccepted{"p-" + message.id, "provider_accepted"};
  }
  Task<AttachmentFetch> fetch_attachment(RemoteMessage, chat::RemoteAttachment, std::filesystem::path,
                                         CancelToken) override {
    co_return std::unexpected(AttachmentFetchFailure{AttachmentFetchFailure::Kind::Permanent, "none"});
  }
};

struct World {
  std::optional<platform::framework::Application> app;
  std::optional<database::app::AppDatabase> db;
  std::shared_ptr<ConversationService> service;
  std::shared_ptr<AdapterRegistration> registration;
};

World& world() {
  static World w = [] {
    World made;
    setenv("XDG_DATA_HOME", (bench_folder() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (bench_folder() / "config").c_str(), 1);
    platform::framework::AppBuilder builder{platform::framework::AppConfig{}};
    builder.bridge(false);
    auto app = std::move(builder).build();
    if (!app) std::abort();
    made.app.emplace(std::move(*app));
    auto db = run_current_thread(
        database::app::open_app_database_connection(bench_folder() / "data" / "Tavrin" / "profiles" / "bench" / "data" / "app.sqlite"));
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().what().c_str());
      std::abort();
    }
    made.db.emplace(std::move(*db));
    made.service = std::make_shared<ConversationService>(*made.db, made.app->handle(), "launch-1",
                                                          ConversationTimings{}, shared_real_clock());
    made.registration = std::make_shared<AdapterRegistration>();
    made.registration->transport = std::make_shared<AcceptingTransport>();
    made.registration->identity = made.registration->transport->identity();
    made.service->adapter_registry.with(
        [&](auto& registry) { registry[made.registration->key()] = made.registration; });
    return made;
  }();
  return w;
}

template <class F>
auto on_db(F fn) {
  auto done = world().db->connection().call_blocking(fn);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().what().c_str());
    std::abort();
  }
  return *done;
}

std::string admit_chat(const std::string& chat, const std::string& text) {
  InboundAdmission request{
      .conversation = {.platform = "telegram", .account_id = "bot", .external_id = chat, .display_name = chat},
      .message = {.sender_id = "ann", .source_message_id = "m-" + chat, .text = text},
      .message_limit = 4096,
      .length_unit = MessageLengthUnit::Utf16CodeUnits,
      .now = kNow};
  return on_db([&](database::Connection& c) { return record_inbound_admission(c, request); }).conversation_id.value();
}

void BM_Scan200Conversations(benchmark::State& state) {
  static const bool seeded = [] {
    for (int i = 0; i < kConversations; ++i) admit_chat("scan-" + std::to_string(i), "hello");
    return true;
  }();
  (void)seeded;
  int passes = 0;
  // No execution worker: one that ends at once would hand its permit to the next conversation of the same
  // scan, and each end lists the unfinished turns again, which measures the ends, not the scan.
  ConversationWorkerServices workers{
      .run_queued_channel_turn = {},
      .prepare_channel_attachment = {},
      .discover_turn_attachments = {},
      .deliver = [&passes](SharedConversationService, ChannelConversationRecord,
                           std::shared_ptr<AdapterRegistration>) -> Task<Status> {
        ++passes;
        co_return Status{};
      },
  };
  bench::timed_with_reset(state, [] {}, [&] {
    passes = 0;
    run_current_thread(run_one_worker_scan(world().service, workers));
    if (passes < kConversations) state.SkipWithError("the scan missed conversations");
  });
}

// `calls` bare calls on the app database's connection, one after another.
void bare_calls(benchmark::State& state, int calls) {
  bench::timed_with_reset(state, [] {}, [&] {
    run_current_thread([](int count) -> Task<void> {
      for (int i = 0; i < count; ++i) {
        auto one = co_await world().db->call([](database::Connection& c) { return c.query_text("SELECT 1"); });
        benchmark::DoNotOptimize(one);
      }
    }(calls));
  });
}

void BM_Bare200DatabaseCalls(benchmark::State& state) { bare_calls(state, kConversations); }

// A conversation with `turns` running turns (queued in order by the admission of `turns` messages).
std::pair<std::string, std::vector<database::app::ChannelTurnRecord>> running_conversation(const std::string& chat,
                                                                                          int turns) {
  std::string id;
  for (int i = 0; i < turns; ++i) {
    InboundAdmission request{
        .conversation = {.platform = "telegram", .account_id = "bot", .external_id = chat, .display_name = chat},
        .message = {.sender_id = "ann", .source_message_id = chat + "-" + std::to_string(i), .text = "hello"},
        .message_limit = 4096,
        .length_unit = MessageLengthUnit::Utf16CodeUnits,
        .now = kNow};
    id = on_db([&](database::Connection& c) { return record_inbound_admission(c, request); }).conversation_id.value();
  }
  auto mine = on_db([&](database::Connection& c) -> Result<std::vector<database::app::ChannelTurnRecord>> {
    TAVRIN_RETURN_IF_ERROR(c.exec("UPDATE channel_turns SET status='running' WHERE conversation_id='" + id + "'"));
    TAVRIN_ASSIGN_OR_RETURN(auto all, database::app::list_unfinished_channel_turns(c));
    std::erase_if(all, [&](const auto& turn) { return turn.conversation_id != id; });
    std::ranges::sort(all, {}, &database::app::ChannelTurnRecord::seq);
    return all;
  });
  return {id, std::move(mine)};
}

// `size` pads each chunk's text to that many bytes.
std::vector<DeliveryChunk> reply_chunks(int count, std::size_t size = 0) {
  std::vector<DeliveryChunk> chunks;
  for (int i = 0; i < count; ++i) {
    std::string payload = "chunk " + std::to_string(i);
    if (payload.size() < size) payload.resize(size, 'x');
    chunks.push_back({std::move(payload), {}});
  }
  return chunks;
}

// A chunk of plain text at Telegram's limit of 4,096 UTF-16 code units: its row no longer fits a page, so
// the part past the first few hundred bytes, the status among it, lies on an overflow page.
constexpr std::size_t kFullChunkBytes = 4096;

// The due rule looks back over every earlier chunk of a turn, so a listing's cost grows with the chunks
// of its reply already sent, and pumping one reply of n chunks costs about n^3 row visits in all: a single
// reply of 1,000 chunks takes tens of seconds to pump. A long model reply split at a platform's message
// limit is tens of chunks, so the pump row sends its 1,000 chunks as 20 successive replies of 50, each
// written when its turn ends; BM_DueChunk shows the cost along one reply of 1,000.
constexpr int kRepliesPumped = 20;
constexpr int kChunksPerReply = kChunks / kRepliesPumped;

// A reply's chunks written in one transaction, as the turn's completion writes them.
Status write_reply(database::Connection& c, const database::app::ChannelConversationRecord& record,
                   const database::app::ChannelTurnRecord& turn, std::size_t chunk_bytes = 0) {
  return database::with_immediate_transaction(c, [&](database::Connection& in) {
    return insert_turn_deliveries(in, record, turn, "reply", reply_chunks(kChunksPerReply, chunk_bytes), kNow);
  });
}

// A conversation whose turns carry the pumped replies, and the reset that empties it before each round.
struct PumpedConversation {
  database::app::ChannelConversationRecord record;
  std::vector<database::app::ChannelTurnRecord> turns;

  explicit PumpedConversation(const std::string& chat) {
    auto [id, running] = running_conversation(chat, kRepliesPumped);
    auto found = run_current_thread(database::app::get_channel_conversation(*world().db, id));
    if (!found) std::abort();
    record = std::move(*found);
    turns = std::move(running);
  }
  void reset() const {
    on_db([&](database::Connection& c) -> Result<bool> {
      TAVRIN_RETURN_IF_ERROR(c.exec("DELETE FROM channel_deliveries WHERE conversation_id='" + record.id + "'"));
      return true;
    });
  }
  void check_all_sent(benchmark::State& state) const {
    const auto sent = on_db([&](database::Connection& c) {
      return c.query_text("SELECT CAST(COUNT(*) AS TEXT) FROM channel_deliveries WHERE conversation_id='" +
                          record.id + "' AND status='acknowledged'");
    });
    if (sent != std::to_string(kChunks)) state.SkipWithError("chunks left unsent");
  }
};

void BM_Pump1000Chunks(benchmark::State& state) {
  static const PumpedConversation pumped("pump");
  bench::timed_with_reset(state, [] { pumped.reset(); }, [&] {
    run_current_thread([](SharedConversationService service, const PumpedConversation& conversation,
                          std::shared_ptr<AdapterRegistration> registration, benchmark::State& st) -> Task<void> {
      for (const auto& turn : conversation.turns) {
        auto written = co_await world().db->call(
            [&](database::Connection& c) { return write_reply(c, conversation.record, turn); });
        if (!written) st.SkipWithError(written.error().what().c_str());
        for (int pass = 0; pass * kPumpCyclesPerRun < kChunksPerReply; ++pass) {
          Status run = co_await pump_conversation_deliveries(service, conversation.record, registration);
          if (!run) st.SkipWithError(run.error().what().c_str());
        }
      }
    }(world().service, pumped, world().registration, state));
    pumped.check_all_sent(state);
  });
}

// The database steps of one pump run, in its order, with nothing between them: the interrupted sends'
// marking and the uncertain ones' listing, then per cycle the due listing, the claim and the accepted
// outcome with the revision its change event carries, and at the end the question whether anything is
// left unfinished. These are the run's statements and transactions and nothing else, so the row is the
// floor under the pump's own cost: no thread hop, no transport, no change event.
Status pump_run_statements(database::Connection& c, const std::string& conversation_id,
                           const std::string& launch_id) {
  TAVRIN_RETURN_IF_ERROR(mark_conversation_sends_interrupted(c, conversation_id, kNow));
  TAVRIN_ASSIGN_OR_RETURN(auto unknown, list_unknown_channel_deliveries(c, conversation_id));
  benchmark::DoNotOptimize(unknown);
  for (int cycle = 0; cycle < kPumpCyclesPerRun; ++cycle) {
    TAVRIN_ASSIGN_OR_RETURN(auto due, list_due_channel_deliveries(c, conversation_id, kNow, 1));
    if (due.empty()) break;
    TAVRIN_ASSIGN_OR_RETURN(auto claimed, claim_channel_delivery(c, due.front().id, launch_id, kNow));
    if (!claimed) continue;
    const TransportSendResult accepted = SendAccepted{"p-" + claimed->id, "provider_accepted"};
    const DeliveryOutcome outcome = plan_delivery_outcome(*claimed, accepted, kNow);
    TAVRIN_ASSIGN_OR_RETURN(auto revision,
                            record_delivery_outcome_and_revision(c, claimed->id, outcome, claimed->attempts, kNow));
    benchmark::DoNotOptimize(revision);
  }
  TAVRIN_ASSIGN_OR_RETURN(bool unfinished, has_unfinished_channel_deliveries(c, conversation_id));
  benchmark::DoNotOptimize(unfinished);
  return {};
}

// The same replies through those steps alone, one database call per run, each chunk `chunk_bytes` long.
void pump_statements(benchmark::State& state, const PumpedConversation& pumped, std::size_t chunk_bytes) {
  bench::timed_with_reset(state, [&] { pumped.reset(); }, [&] {
    run_current_thread([](const PumpedConversation& conversation, std::string launch_id, std::size_t bytes,
                          benchmark::State& st) -> Task<void> {
      for (const auto& turn : conversation.turns) {
        auto written = co_await world().db->call(
            [&](database::Connection& c) { return write_reply(c, conversation.record, turn, bytes); });
        if (!written) st.SkipWithError(written.error().what().c_str());
        for (int pass = 0; pass * kPumpCyclesPerRun < kChunksPerReply; ++pass) {
          auto run = co_await world().db->call([&](database::Connection& c) -> Result<bool> {
            TAVRIN_RETURN_IF_ERROR(pump_run_statements(c, conversation.record.id, launch_id));
            return true;
          });
          if (!run) st.SkipWithError(run.error().what().c_str());
        }
      }
    }(pumped, world().service->launch_id, chunk_bytes, state));
    pumped.check_all_sent(state);
  });
}

void BM_PumpStatements1000Chunks(benchmark::State& state) {
  static const PumpedConversation pumped("floor");
  pump_statements(state, pumped, 0);
}

void BM_PumpStatements1000FullChunks(benchmark::State& state) {
  static const PumpedConversation pumped("floor-full");
  pump_statements(state, pumped, kFullChunkBytes);
}

void BM_Bare1000DatabaseCalls(benchmark::State& state) { bare_calls(state, kChunks); }

// A conversation whose running turn has a reply of kChunks pending chunks.
const std::string& long_reply_conversation() {
  static const std::string conversation_id = [] {
    auto [id, turns] = running_conversation("long", 1);
    on_db([&](database::Connection& c) -> Result<bool> {
      TAVRIN_ASSIGN_OR_RETURN(auto conversation, database::app::get_channel_conversation(c, id));
      TAVRIN_RETURN_IF_ERROR(insert_turn_deliveries(c, conversation, turns.front(), "reply", reply_chunks(kChunks), kNow));
      return true;
    });
    return id;
  }();
  return conversation_id;
}

// The long reply's first `sent` chunks acknowledged, the rest pending.
void reply_sent_up_to(const std::string& conversation_id, std::int64_t sent) {
  on_db([&](database::Connection& c) -> Result<bool> {
    TAVRIN_RETURN_IF_ERROR(c.exec("UPDATE channel_deliveries SET status=CASE WHEN chunk_index<" + std::to_string(sent) +
                                  " THEN 'acknowledged' ELSE 'pending' END,retry_at=NULL WHERE conversation_id='" +
                                  conversation_id + "'"));
    return true;
  });
}

// The pump's due query alone, as it runs before each chunk, with the long reply's first chunks sent (the
// argument).
void BM_DueChunk(benchmark::State& state) {
  const std::string& conversation_id = long_reply_conversation();
  reply_sent_up_to(conversation_id, state.range(0));
  bench::timed_with_reset(state, [] {}, [&] {
    auto due = run_current_thread(world().db->call(
        [&](database::Connection& c) { return list_due_channel_deliveries(c, conversation_id, kNow, 1); }));
    if (!due || due->size() != 1) state.SkipWithError("no due chunk");
  });
}

void BM_Bare1DatabaseCall(benchmark::State& state) { bare_calls(state, 1); }

BENCHMARK(BM_Scan200Conversations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bare200DatabaseCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pump1000Chunks)->Unit(benchmark::kMicrosecond)->Iterations(3);
BENCHMARK(BM_PumpStatements1000Chunks)->Unit(benchmark::kMicrosecond)->Iterations(3);
BENCHMARK(BM_PumpStatements1000FullChunks)->Unit(benchmark::kMicrosecond)->Iterations(3);
BENCHMARK(BM_Bare1000DatabaseCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DueChunk)->Arg(0)->Arg(kChunks / 2)->Arg(kChunks - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bare1DatabaseCall)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (auto engine = database::engine::initialize_engine(); !engine) {
    std::fprintf(stderr, "%s\n", engine.error().what().c_str());
    return 1;
  }
  bench::run_with_ratio_table(argc, argv, {{"BM_Scan200Conversations", "BM_Bare200DatabaseCalls"},
                                           {"BM_Pump1000Chunks", "BM_Bare1000DatabaseCalls"},
                                           {"BM_Pump1000Chunks", "BM_PumpStatements1000Chunks"},
                                           {"BM_PumpStatements1000FullChunks", "BM_PumpStatements1000Chunks"},
                                           {"BM_DueChunk/500", "BM_Bare1DatabaseCall"}});
  world().service.reset();
  std::error_code ignored;
  std::filesystem::remove_all(bench_folder(), ignored);
  return 0;
}
