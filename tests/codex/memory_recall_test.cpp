#include "codex/memory.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "database/database_thread.hpp"
#include "database/db.hpp"
#include "database/vault/memory_db.hpp"
#include "database/vault/migrations.hpp"
#include "database/vault/page_rows.hpp"
#include "database/vec.hpp"
#include "memory/infra/agent_recall.hpp"
#include "memory/infra/runtime.hpp"
#include "memory/vault/raw_log.hpp"
#include "memory/vault/retrieval.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {

using memory::LogEvent;
using memory::raw_logs_dir;
using memory::vault::rank_log_events;

LogEvent event(std::int64_t ts, std::string text) {
  return LogEvent{.ts_ns = ts, .source = "codex:chat", .channel = "chat-1", .actor = "user", .kind = "user",
                  .text = std::move(text), .ref = std::nullopt, .meta_json = std::nullopt};
}

TEST(MemoryRecall, GateSkipsShortCommandsAndAcknowledgements) {
  for (std::string_view no : {"thanks!!", "  short  ", "/compact the chat", "Thank you!", "keep going...", "PERFECT?"}) {
    EXPECT_FALSE(warrants_recall(no)) << no;
  }
  for (std::string_view yes : {"what did we decide about the trip", "thanks for that, now the budget"}) {
    EXPECT_TRUE(warrants_recall(yes)) << yes;
  }
}

TEST(MemoryRecall, BlockFormsLinesAndStopsAtTheFirstLineThatDoesNotFit) {
  EXPECT_EQ(build_recall_block({{"", "", "  "}}), std::nullopt);
  EXPECT_EQ(build_recall_block({{" Trip ", "trip", " Lisbon in May "}, {"", "x", "plain"}}),
            "[Tavrin recall]\n- Trip (trip): Lisbon in May\n- plain\n");
  const std::string long_text(2400 - 16 - 4, 'a');  // fills the block exactly with "- " and "\n"
  auto full = build_recall_block({{"", "", long_text}, {"", "", "b"}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 2400U - 1);
  auto stops = build_recall_block({{"", "", std::string(2400, 'a')}, {"", "", "short"}});
  EXPECT_EQ(stops, std::nullopt) << "a later shorter line does not get in";
}

TEST(MemoryRecall, RankingByTermsWholeQueryAndRecency) {
  std::vector<LogEvent> events{event(1, "Budget for the Lisbon trip"), event(2, "lisbon hotels"),
                               event(3, "nothing related"), event(4, "The LISBON TRIP plan")};
  auto ranked = rank_log_events(events, "  Lisbon trip ", 5);
  ASSERT_EQ(ranked.size(), 3U);
  EXPECT_EQ(ranked[0].ts_ns, 4) << "whole query match and newest first";
  EXPECT_EQ(ranked[1].ts_ns, 1);
  EXPECT_EQ(ranked[2].ts_ns, 2);
  EXPECT_TRUE(rank_log_events(events, "to be or ok", 5).empty()) << "no term of three characters";
  auto newest = rank_log_events(events, "*", 0);
  ASSERT_EQ(newest.size(), 1U);
  EXPECT_EQ(newest[0].ts_ns, 4);
}

// The raw log answers its events best first, ranked the way the memory's own search ranks them.
MemoryRecallSources sources_with(std::function<Task<Result<std::vector<VaultHit>>>(std::string, std::size_t)> vault,
                                 std::vector<LogEvent> log, bool log_fails = false) {
  MemoryRecallSources sources;
  sources.vault_search = std::move(vault);
  sources.search_log = [log, log_fails](std::string_view query, std::size_t limit) -> Result<std::vector<LoggedEvent>> {
    if (log_fails) return fail("unreadable");
    std::vector<LoggedEvent> found;
    for (LogEvent& hit : rank_log_events(log, query, limit)) found.push_back({hit.source, hit.text});
    return found;
  };
  return sources;
}

TEST(MemoryRecall, VaultHitsFirstThenRawLogWithoutRepeats) {
  auto vault = [](std::string, std::size_t limit) -> Task<Result<std::vector<VaultHit>>> {
    EXPECT_EQ(limit, 5U);
    co_return std::vector<VaultHit>{{"trip", "Trip", "Lisbon in May", 0.9}};
  };
  auto block = run_current_thread(recall_turn_memory(
      sources_with(vault, {event(1, "Lisbon in May"), event(2, "the lisbon flight is booked")}), "when is the lisbon flight"));
  EXPECT_EQ(block, "[Tavrin recall]\n- Trip (trip): Lisbon in May\n- Recent conversation (codex:chat): the lisbon flight "
                   "is booked\n");

  auto five = [](std::string, std::size_t) -> Task<Result<std::vector<VaultHit>>> {
    co_return std::vector<VaultHit>(5, VaultHit{"s", "T", "hit", 1});
  };
  auto no_log = sources_with(five, {}, /*log_fails=*/true);
  testing::internal::CaptureStderr();
  auto vault_only = run_current_thread(recall_turn_memory(no_log, "what do you remember of me"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "five hits need no raw-log search";
  ASSERT_TRUE(vault_only);

  EXPECT_EQ(run_current_thread(recall_turn_memory(sources_with(five, {}), "thanks!!")), std::nullopt);
}

// A pasted document of megabytes is searched by its head alone: a full-text query of every word of it
// keeps the memory database busy for minutes.
TEST(MemoryRecall, AHugeMessageIsSearchedByItsHeadCutAfterAWholeWord) {
  std::string message;
  while (message.size() < 5'000'000) message += "lisbon caf\u00e9 itinerary ";
  std::vector<std::string> asked;
  MemoryRecallSources sources;
  sources.vault_search = [&asked](std::string query, std::size_t) -> Task<Result<std::vector<VaultHit>>> {
    asked.push_back(std::move(query));
    co_return std::vector<VaultHit>{};
  };
  sources.search_log = [&asked](std::string_view query, std::size_t) -> Result<std::vector<LoggedEvent>> {
    asked.emplace_back(query);
    return std::vector<LoggedEvent>{};
  };
  (void)run_current_thread(recall_turn_memory(sources, message));
  ASSERT_EQ(asked.size(), 2U);
  for (const std::string& query : asked) {
    EXPECT_LE(query.size(), kRecallQueryLimit);
    EXPECT_GT(query.size(), kRecallQueryLimit - 32);
    EXPECT_TRUE(message.starts_with(query));
    EXPECT_EQ(message[query.size()], ' ') << "cut after a whole word";
  }
  const std::string word(kRecallQueryLimit + 10, 'a');
  EXPECT_EQ(recall_query_head(word).size(), kRecallQueryLimit) << "one long word is cut where it must be";
  EXPECT_EQ(recall_query_head("short question"), "short question");
}

TEST(MemoryRecall, SlowOrFailingSourcesAreLoggedAndLeftOut) {
  auto slow = [](std::string, std::size_t) -> Task<Result<std::vector<VaultHit>>> {
    AsyncEvent never;
    (void)co_await never.wait();
    co_return std::vector<VaultHit>{};
  };
  auto sources = sources_with(slow, {event(1, "alpha project kickoff"), event(2, "alpha project review"),
                                     event(3, "alpha project retro")});
  sources.vault_time_limit = std::chrono::milliseconds(1);
  testing::internal::CaptureStderr();
  auto block = run_current_thread(recall_turn_memory(sources, "alpha project status"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("codex::memory: recall timed out; continuing without it"), std::string::npos) << log;
  ASSERT_TRUE(block);
  EXPECT_EQ(std::count(block->begin(), block->end(), '\n'), 4) << *block;

  auto failing = [](std::string, std::size_t) -> Task<Result<std::vector<VaultHit>>> { co_return fail("index gone"); };
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_current_thread(recall_turn_memory(sources_with(failing, {}, true), "alpha project status")), std::nullopt);
  const std::string failures = testing::internal::GetCapturedStderr();
  EXPECT_NE(failures.find("codex::memory: recall failed: index gone"), std::string::npos) << failures;
  EXPECT_NE(failures.find("codex::memory: recent-log recall failed: unreadable"), std::string::npos) << failures;
}

TEST(MemoryRecall, ARunningMemorysVaultIsSearchedByItsRetrieval) {
  ASSERT_TRUE(database::register_vec_extension());
  auto handle = database::DatabaseHandle::open(":memory:");
  ASSERT_TRUE(handle) << handle.error().what();
  database::vault::Db db(*handle);
  auto filled = run_current_thread(db.call([](database::Connection& c) -> Status {
    TAVRIN_RETURN_IF_ERROR(database::run_migrations(c, database::vault::MEMORY_MIGRATIONS));
    database::vault::PageIndexInput page{.slug = "trips/lisbon", .title = "Lisbon", .kind = "note", .frontmatter = "null",
                                         .compiled_body = "", .timeline_body = "", .index_text = "Flight booked for May",
                                         .links = {}, .tags = {}, .file_mtime = std::nullopt};
    TAVRIN_RETURN_IF_ERROR(database::vault::index_page_rows(c, page));
    return {};
  }));
  ASSERT_TRUE(filled) << filled.error().what();
  memory::MemoryRuntime runtime{.db = db, .timeline = *handle, .root = "/vault", .write_queue = {}};
  MemoryRecallSources sources = memory::agent_recall_sources(runtime, std::nullopt, shared_real_clock());
  auto hits = run_current_thread(sources.vault_search("flight", 5));
  ASSERT_TRUE(hits) << hits.error().what();
  ASSERT_EQ(hits->size(), 1U);
  EXPECT_EQ((*hits)[0].slug, "trips/lisbon");
  EXPECT_EQ((*hits)[0].title, "Lisbon");
  EXPECT_EQ((*hits)[0].excerpt, "Flight booked for May");
  EXPECT_GT((*hits)[0].score, 0);
}

TEST(MemoryRecording, TurnSidesGoToTheDailyRawLogAndReadBack) {
  test::TempDir vault;
  ASSERT_TRUE(database::register_vec_extension());
  auto handle = database::DatabaseHandle::open(":memory:");
  ASSERT_TRUE(handle) << handle.error().what();
  memory::MemoryRuntime runtime{.db = database::vault::Db(*handle), .timeline = *handle, .root = vault.path(), .write_queue = {}};
  const MemoryRecallSources sources = memory::agent_recall_sources(runtime, std::nullopt, shared_real_clock());
  sources.record_turn("chat-1", "  where is the key?  ", "Under the mat.");
  memory::record_chat_turn_in_memory(vault.path(), "chat-2", " ", "only the answer", real_clock());
  memory::record_chat_turn_in_memory(vault.path(), "chat-3", "", "\t", real_clock());
  auto searched = sources.search_log("key", 5);
  ASSERT_TRUE(searched) << searched.error().what();
  ASSERT_EQ(searched->size(), 1U) << "the memory's search reads the same log";
  EXPECT_EQ((*searched)[0].source, "codex:chat");
  EXPECT_EQ((*searched)[0].text, "  where is the key?  ");

  auto events = memory::read_log_events(raw_logs_dir(vault.path()));
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3U);
  EXPECT_EQ((*events)[0].text, "  where is the key?  ") << "stored untrimmed";
  EXPECT_EQ((*events)[0].actor, "user");
  EXPECT_EQ((*events)[0].kind, "user");
  EXPECT_EQ((*events)[0].source, "codex:chat");
  EXPECT_EQ((*events)[0].channel, "chat-1");
  EXPECT_EQ((*events)[1].ts_ns, (*events)[0].ts_ns + 1);
  EXPECT_EQ((*events)[2].actor, "assistant");
  EXPECT_EQ((*events)[2].channel, "chat-2");

  LogEvent fixed{.ts_ns = 1'748'736'000'500'000'000, .source = "s", .channel = std::nullopt, .actor = std::nullopt,
                 .kind = "k", .text = "line\nbreak", .ref = "file:///x", .meta_json = std::nullopt};
  EXPECT_EQ(memory::log_event_line(fixed),
            R"({"ts":"2025-06-01T00:00:00.500Z","source":"s","kind":"k","text":"line\nbreak","ref":"file:///x"})");
  LogEvent null_meta = fixed;
  null_meta.meta_json = "null";
  EXPECT_EQ(memory::log_event_line(null_meta), memory::log_event_line(fixed)) << "a null meta is left out";
  ASSERT_TRUE(memory::append_log_event(raw_logs_dir(vault.path()), fixed));
  EXPECT_TRUE(std::filesystem::exists(raw_logs_dir(vault.path()) / "2025-06-01.jsonl"));
  std::ofstream(raw_logs_dir(vault.path()) / "2025-06-01.jsonl", std::ios::app) << "not json\n{\"ts\":\"x\"}\n";
  auto again = memory::read_log_events(raw_logs_dir(vault.path()));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 4U);
  EXPECT_EQ(again->front(), fixed) << "oldest first, unreadable lines skipped";
}

TEST(MemoryRecording, AnUnwritableLogCostsEachSideOneLineNamingWhatFailed) {
  test::TempDir vault;
  // A file where the raw log's folder goes: every append fails.
  std::filesystem::create_directories(vault.path() / "raw");
  std::ofstream(raw_logs_dir(vault.path())) << "in the way";
  testing::internal::CaptureStderr();
  memory::record_chat_turn_in_memory(vault.path(), "chat-1", "where is the key?", "Under the mat.", real_clock());
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string folder = raw_logs_dir(vault.path()).string();
  for (std::string_view side : {"user", "assistant"}) {
    const std::string line = "codex::memory: could not record the " + std::string(side) + " turn: create dir " + folder;
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  auto failing = [](std::string, std::size_t) -> Task<Result<std::vector<VaultHit>>> {
    co_return fail(Error("connection refused").add_context("embedder POST /embeddings"));
  };
  testing::internal::CaptureStderr();
  (void)run_current_thread(recall_turn_memory(sources_with(failing, {}), "alpha project status"));
  const std::string recall = testing::internal::GetCapturedStderr();
  EXPECT_NE(recall.find("codex::memory: recall failed: embedder POST /embeddings: connection refused"), std::string::npos)
      << recall;
}

}  // namespace
}  // namespace tavrin::codex
