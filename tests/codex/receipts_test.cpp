#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "codex/app_server/containment.hpp"
#include "core/files.hpp"
#include "platform/process.hpp"
#include "platform/process_query.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

constexpr const char* kReceiptGeneration = "0b9c2e3a-7d41-4f7e-9a55-0c1d2e3f4a5b";

class ReceiptTest : public ::testing::Test {
 protected:
  TempDir temp;
  ScopedEnv data{"XDG_DATA_HOME", temp.path().string()};
  fs::path root = temp.path() / "Tavrin" / "profiles" / "u1" / "codex";

  void write_raw(std::string_view generation, std::string_view text) {
    const fs::path path = runtime_receipt_path(root, generation).value();
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(atomic_write_file(path, text));
  }
};

TEST_F(ReceiptTest, GenerationsAreUuidTextsUsedVerbatim) {
  for (const char* bad : {"", "../x", "a/b", "0b9c2e3a.7d41.4f7e.9a55.0c1d2e3f4a5b", "0b9c2e3a-7d41-4f7e-9a55-0c1d2e3f4a5",
                          "urn:uuid:0b9c2e3a7d414f7e9a550c1d2e3f4a5b", "(0b9c2e3a-7d41-4f7e-9a55-0c1d2e3f4a5b)"}) {
    auto path = runtime_receipt_path(root, bad);
    ASSERT_FALSE(path) << bad;
    EXPECT_EQ(path.error().what(), "invalid runtime generation") << bad;
  }
  for (const char* good : {"0b9c2e3a7d414f7e9a550C1D2E3F4A5B", "0B9C2E3A-7d41-4f7e-9a55-0c1d2e3f4a5b",
                           "{0b9c2e3a-7d41-4f7e-9a55-0c1d2e3f4a5b}", "urn:uuid:0b9c2e3a-7d41-4f7e-9a55-0c1d2e3f4a5b"}) {
    auto path = runtime_receipt_path(root, good);
    ASSERT_TRUE(path) << good;
    EXPECT_EQ(*path, root / "runtime-generations" / (std::string(good) + ".json"));
  }
  EXPECT_FALSE(write_runtime_receipt(root, Receipt{.generation = "x/y", .status = "pending"}));
}

TEST_F(ReceiptTest, PendingReceiptReadsBackAndIsNotConfirmed) {
  EXPECT_EQ(runtime_cleanup_confirmed(root, kReceiptGeneration).value_or(true), false) << "a missing receipt";
  const Receipt pending{.generation = kReceiptGeneration, .status = "pending"};
  ASSERT_TRUE(write_runtime_receipt(root, pending));
  const std::string text = read_file(runtime_receipt_path(root, kReceiptGeneration).value()).value();
  EXPECT_EQ(text, std::string(R"({"generation":")") + kReceiptGeneration +
                      R"(","status":"pending","guard_pid":null,"native_pid":null,"error":null,"boot":null,"guard_started":null})");
  EXPECT_EQ(decode_runtime_receipt(text).value(), pending);
  EXPECT_EQ(runtime_cleanup_confirmed(root, kReceiptGeneration).value_or(true), false);
  EXPECT_EQ(fs::status(runtime_receipt_path(root, kReceiptGeneration).value()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ReceiptTest, ConfirmationFollowsTheGuardProcess) {
  // A process that has come and gone: its id is free again.
  platform::ProcessOptions options{.program = "/bin/true"};
  auto gone = platform::spawn_process(options);
  ASSERT_TRUE(gone);
  gone->wait();
  const auto gone_pid = static_cast<uint32_t>(gone->pid());
  const auto own_pid = static_cast<uint32_t>(::getpid());
  const uint64_t own_start = platform::own_process_start_time().value();

  struct Case {
    std::string name;
    Receipt receipt;
    bool confirmed;
  };
  const std::vector<Case> cases = {
      {"stopped", {.generation = kReceiptGeneration, .status = "stopped"}, true},
      {"running_without_guard", {.generation = kReceiptGeneration, .status = "running"}, false},
      {"running_guard_gone", {.generation = kReceiptGeneration, .status = "running", .guard_pid = gone_pid}, true},
      {"unknown_guard_gone", {.generation = kReceiptGeneration, .status = "unknown", .guard_pid = gone_pid}, true},
      {"running_guard_alive", {.generation = kReceiptGeneration, .status = "running", .guard_pid = own_pid, .guard_started = own_start},
       false},
      {"running_guard_alive_no_start", {.generation = kReceiptGeneration, .status = "running", .guard_pid = own_pid}, false},
      {"pid_reused",
       {.generation = kReceiptGeneration, .status = "pending", .guard_pid = own_pid, .guard_started = own_start + 1},
       true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_runtime_receipt(root, c.receipt)) << c.name;
    auto confirmed = runtime_cleanup_confirmed(root, kReceiptGeneration);
    ASSERT_TRUE(confirmed) << c.name << ": " << confirmed.error().what();
    EXPECT_EQ(*confirmed, c.confirmed) << c.name;
  }
}

// A guard killed outright leaves its receipt "running": its end counts only once the tree's record proves
// the tree gone, and the receipt is corrected to what is known.
TEST_F(ReceiptTest, AGoneGuardConfirmsOnlyATreeItsRecordProvesGone) {
  platform::ProcessOptions options{.program = "/bin/true"};
  auto gone = platform::spawn_process(options);
  ASSERT_TRUE(gone);
  gone->wait();
  const auto gone_pid = static_cast<uint32_t>(gone->pid());
  const auto self = platform::recorded_process(::getpid()).value();
  const std::string keeper_gone = fmt::format("keeper {} 1 /gone\n", gone_pid);
  struct Case {
    std::string name;
    std::optional<std::string> record;
    bool confirmed;
    std::string status, error_start;
    std::vector<platform::TreeSurvivor> ended = {};
  };
  const Case cases[] = {
      {"the keeper ended the tree", keeper_gone + "member 77 5 /bin/sleep\ngone 77 sleep\nended\n", true, "stopped",
       "the runtime guard ended before its receipt", {{77, "sleep"}}},
      {"every member gone", keeper_gone + fmt::format("member {} 1 /bin/sleep\n", gone_pid), true, "stopped", "the runtime guard"},
      {"a member still runs", keeper_gone + fmt::format("member {} {} {}\n", self.pid, self.started, self.exe), false,
       "unknown", fmt::format("native cleanup failed: the runtime guard is gone; still running: {} ", self.pid)},
      {"no record", std::nullopt, false, "unknown", "native cleanup failed: the runtime guard is gone and no record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path record = runtime_tree_record_path(root, kReceiptGeneration).value();
    ASSERT_TRUE(write_runtime_receipt(
        root, {.generation = kReceiptGeneration, .status = "running", .guard_pid = gone_pid, .native_pid = 8}));
    if (c.record) {
      ASSERT_TRUE(atomic_write_file(record, *c.record));
    }
    auto confirmed = runtime_cleanup_confirmed(root, kReceiptGeneration);
    ASSERT_TRUE(confirmed) << confirmed.error().what();
    EXPECT_EQ(*confirmed, c.confirmed);
    auto stored = decode_runtime_receipt(read_file(runtime_receipt_path(root, kReceiptGeneration).value()).value()).value();
    EXPECT_EQ(stored.status, c.status);
    EXPECT_TRUE(stored.error.value_or("").starts_with(c.error_start)) << stored.error.value_or("");
    EXPECT_EQ(stored.ended, c.ended) << "the receipt names what the keeper said it ended";
    fs::remove(record);
  }
}

TEST_F(ReceiptTest, UnreadableReceiptsAreErrors) {
  struct Case {
    std::string name, text, error_prefix;
  };
  const std::string other = "1b9c2e3a-7d41-4f7e-9a55-0c1d2e3f4a5b";
  const std::vector<Case> cases = {
      {"other_generation", R"({"generation":")" + other + R"(","status":"stopped"})", "runtime receipt generation mismatch"},
      {"status_case", std::string(R"({"generation":")") + kReceiptGeneration + R"(","status":"Stopped"})",
       "invalid runtime cleanup receipt state"},
      {"not_json", "{", "decode runtime cleanup receipt: "},
      {"no_status", std::string(R"({"generation":")") + kReceiptGeneration + R"("})", "decode runtime cleanup receipt: "},
      {"bad_pid", std::string(R"({"generation":")") + kReceiptGeneration + R"(","status":"running","guard_pid":-4})",
       "decode runtime cleanup receipt: "},
  };
  for (const auto& c : cases) {
    write_raw(kReceiptGeneration, c.text);
    auto confirmed = runtime_cleanup_confirmed(root, kReceiptGeneration);
    ASSERT_FALSE(confirmed) << c.name;
    EXPECT_TRUE(confirmed.error().what().starts_with(c.error_prefix)) << c.name << ": " << confirmed.error().what();
  }
  // Unknown keys are ignored and missing optional keys read as null.
  write_raw(kReceiptGeneration, std::string(R"({"generation":")") + kReceiptGeneration + R"(","status":"stopped","extra":1})");
  EXPECT_EQ(runtime_cleanup_confirmed(root, kReceiptGeneration).value_or(false), true);
}

TEST_F(ReceiptTest, WhatAnEndEndedIsStoredAfterTheKnownKeysAndReadBack) {
  const Receipt stopped{.generation = kReceiptGeneration, .status = "stopped", .ended = {{4242, "codex"}, {4250, "sleep"}}};
  ASSERT_TRUE(write_runtime_receipt(root, stopped));
  const std::string text = read_file(runtime_receipt_path(root, kReceiptGeneration).value()).value();
  EXPECT_TRUE(text.ends_with(R"("guard_started":null,"ended":[{"pid":4242,"name":"codex"},{"pid":4250,"name":"sleep"}]})")) << text;
  EXPECT_EQ(decode_runtime_receipt(text).value(), stopped);
  EXPECT_EQ(describe_generation_end(stopped), "runtime generation " + std::string(kReceiptGeneration) + " ended: 4242 codex, 4250 sleep");
}

TEST_F(ReceiptTest, FinishingRecordsHowTheGenerationEnded) {
  const Receipt running{.generation = kReceiptGeneration, .status = "running", .guard_pid = 7, .native_pid = 8};
  ASSERT_TRUE(finish_runtime_receipt(root, running, std::nullopt, std::string("native input queue is stalled")));
  auto stored = decode_runtime_receipt(read_file(runtime_receipt_path(root, kReceiptGeneration).value()).value()).value();
  EXPECT_EQ(stored.status, "stopped");
  EXPECT_EQ(stored.error, "native input queue is stalled");
  EXPECT_EQ(stored.native_pid, 8u);

  auto failed = finish_runtime_receipt(root, running, std::string("owned descendants did not exit"), std::string("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "owned descendants did not exit");
  stored = decode_runtime_receipt(read_file(runtime_receipt_path(root, kReceiptGeneration).value()).value()).value();
  EXPECT_EQ(stored.status, "unknown");
  EXPECT_EQ(stored.error, "native cleanup failed: owned descendants did not exit");
}

// A guard run that ends by an exception never reports "stopped" for a runtime it may have started.
TEST_F(ReceiptTest, AGuardRunEndedByAnExceptionReportsOnlyWhatIsKnown) {
  const auto own = static_cast<uint32_t>(::getpid());
  const Result<uint64_t> started = platform::own_process_start_time();
  ASSERT_TRUE(started);
  struct Case {
    std::string name;
    std::optional<Receipt> before;
    bool ours;
    std::string status;
    std::optional<std::string> error;
  };
  const std::string could_not_start = "guard executor could not start: boom";
  const std::vector<Case> cases = {
      {"no receipt yet", std::nullopt, false, "stopped", could_not_start},
      {"the launcher's pending receipt", Receipt{.generation = kReceiptGeneration, .status = "pending"}, false,
       "stopped", could_not_start},
      {"another guard's receipt",
       Receipt{.generation = kReceiptGeneration, .status = "running", .guard_pid = own + 1, .native_pid = 9}, false,
       "stopped", could_not_start},
      {"running, no runtime yet",
       Receipt{.generation = kReceiptGeneration, .status = "running", .guard_pid = own, .guard_started = *started},
       true, "running", std::nullopt},
      {"running with its runtime",
       Receipt{.generation = kReceiptGeneration, .status = "running", .guard_pid = own, .native_pid = 9,
               .guard_started = *started},
       true, "unknown", "native cleanup failed: boom"},
      {"already finished",
       Receipt{.generation = kReceiptGeneration, .status = "stopped", .guard_pid = own, .native_pid = 9,
               .guard_started = *started},
       true, "stopped", std::nullopt},
  };
  const fs::path path = runtime_receipt_path(root, kReceiptGeneration).value();
  for (const auto& c : cases) {
    std::error_code ignored;
    fs::remove(path, ignored);
    if (c.before) {
      ASSERT_TRUE(write_runtime_receipt(root, *c.before)) << c.name;
    }
    EXPECT_EQ(record_guard_exception(root, kReceiptGeneration, "boom"), c.ours) << c.name;
    const Receipt stored = decode_runtime_receipt(read_file(path).value_or("")).value_or(Receipt{});
    EXPECT_EQ(stored.status, c.status) << c.name;
    EXPECT_EQ(stored.error, c.error) << c.name;
    EXPECT_EQ(stored.guard_pid, c.ours ? c.before->guard_pid : std::optional<uint32_t>(own)) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::codex
