#include "codex/app_server/process.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codex/app_server/containment.hpp"
#include "codex/app_server/launch.hpp"
#include "codex/codex_test_support.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "support/peer.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(atomic_write_file(path, text, {.mode = 0700}));
}

TEST(CodexExecutable, ResolvesOverrideInstalledPackageOrDefault) {
  TempDir temp;
  const CodexRuntimeLayout layout{temp.path(), temp.path()};
  const fs::path package = temp.path() / "runtime" / "0.165.0";
  const fs::path fallback = package / "bin" / "codex";
  ScopedEnv no_override("TAVRIN_CODEX_APP_SERVER", std::nullopt);

  auto launch = resolve_app_server_path(layout, "key");
  EXPECT_EQ(launch.executable, fallback) << "nothing installed";
  EXPECT_TRUE(launch.managed);
  EXPECT_FALSE(launch.path_folder);
  EXPECT_EQ(launch.router_key, "key");
  EXPECT_EQ(launch.layout, layout);

  write_text(package / "bin" / "agent", "#!/bin/sh\n");
  write_text(package / "codex-package.json",
             R"({"layoutVersion":1,"version":"0.165.0","entrypoint":"bin/agent","pathDir":"tools","extra":1})");
  launch = resolve_app_server_path(layout, "key");
  EXPECT_EQ(launch.executable, package / "bin" / "agent");
  EXPECT_EQ(launch.path_folder, package / "tools");

  write_text(package / "codex-package.json", R"({"layoutVersion":1,"version":"0.166.0","entrypoint":"bin/agent"})");
  EXPECT_EQ(resolve_app_server_path(layout, "key").executable, fallback) << "another version is ignored";
  write_text(package / "codex-package.json",
             R"({"layoutVersion":1,"version":"0.165.0","target":"x86_64-pc-windows-msvc","entrypoint":"bin/agent"})");
  EXPECT_EQ(resolve_app_server_path(layout, "key").executable, fallback) << "another platform is ignored";
  EXPECT_FALSE(read_pinned_codex_runtime(layout));

  ScopedEnv override_path("TAVRIN_CODEX_APP_SERVER", std::string(""));
  launch = resolve_app_server_path(layout, "key");
  EXPECT_EQ(launch.executable, fs::path(""));
  EXPECT_FALSE(launch.managed);
}

TEST(CodexExecutable, ManifestsThatAreNoPackage) {
  TempDir temp;
  const fs::path folder = temp.path() / "pkg";
  write_text(folder / "bin" / "codex", "x");
  fs::create_directories(temp.path() / "outside");
  fs::create_symlink(temp.path() / "outside", folder / "escape");
  struct Case {
    std::string name, manifest;
    bool accepted;
  };
  const std::string tail = R"(,"version":"0.165.0")";
  const std::vector<Case> cases = {
      {"layout_0", R"({"layoutVersion":0,"entrypoint":"bin/codex")" + tail + "}", true},
      {"layout_2", R"({"layoutVersion":2,"entrypoint":"bin/codex")" + tail + "}", false},
      {"path_dir_null", R"({"layoutVersion":1,"entrypoint":"bin/codex","pathDir":null)" + tail + "}", true},
      {"dot_dot", R"({"layoutVersion":1,"entrypoint":"../pkg/bin/codex")" + tail + "}", false},
      {"empty_part", R"({"layoutVersion":1,"entrypoint":"bin//codex")" + tail + "}", false},
      {"dot_part", R"({"layoutVersion":1,"entrypoint":"./bin/codex")" + tail + "}", false},
      {"trailing_dot", R"({"layoutVersion":1,"entrypoint":"bin.")" + tail + "}", false},
      {"device_name", R"({"layoutVersion":1,"entrypoint":"bin/codex","resourcesDir":"nul.txt")" + tail + "}", false},
      {"spaced_device_name", R"({"layoutVersion":1,"entrypoint":"bin/codex","resourcesDir":"con .txt")" + tail + "}", false},
      {"superscript_device_name", R"({"layoutVersion":1,"entrypoint":"bin/codex","pathDir":"COM\u00b9")" + tail + "}", false},
      {"console_device_name", R"({"layoutVersion":1,"entrypoint":"bin/codex","pathDir":"CONOUT$")" + tail + "}", false},
      {"c1_control", R"({"layoutVersion":1,"entrypoint":"bin/codex","pathDir":"a\u0085b")" + tail + "}", false},
      {"missing_entry", R"({"layoutVersion":1,"entrypoint":"bin/none")" + tail + "}", false},
      {"through_link", R"({"layoutVersion":1,"entrypoint":"bin/codex","pathDir":"escape/x")" + tail + "}", false},
      {"duplicate_key", R"({"layoutVersion":1,"layoutVersion":1,"entrypoint":"bin/codex")" + tail + "}", false},
      {"no_version", R"({"layoutVersion":1,"entrypoint":"bin/codex"})", false},
  };
  for (const auto& c : cases) {
    write_text(folder / "codex-package.json", c.manifest);
    EXPECT_EQ(read_codex_package_manifest(folder).has_value(), c.accepted) << c.name;
  }
  write_text(folder / "codex-package.json", R"({"layoutVersion":1,"entrypoint":"bin/codex")" + tail + "}");
  EXPECT_EQ(read_codex_package_manifest(folder).value().target, "");
  EXPECT_FALSE(read_codex_package_manifest(fs::relative(folder))) << "a relative folder is never a package";
}

TEST(CodexExecutable, PathForTheChild) {
  {
    ScopedEnv path("PATH", std::string("/usr/bin:/bin"));
    EXPECT_EQ(prepend_to_path("/opt/pkg/tools"), "/opt/pkg/tools:/usr/bin:/bin");
    EXPECT_EQ(prepend_to_path("/opt/a:b"), "/opt/a:b");
  }
  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_EQ(prepend_to_path("/opt/pkg/tools"), "/opt/pkg/tools");
}

TEST(CodexExecutable, QuickRestartsAreCounted) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  RestartBackoff counter;
  record_runtime_exit(counter, t0);
  EXPECT_EQ(counter.failures, 1u) << "no completed start recorded";
  counter.last_connected = t0;
  record_runtime_exit(counter, t0 + 29s);
  EXPECT_EQ(counter.failures, 2u);
  EXPECT_FALSE(counter.last_connected);
  counter.last_connected = t0;
  record_runtime_exit(counter, t0 + 30s);
  EXPECT_EQ(counter.failures, 0u);
  counter.failures = UINT64_MAX;
  record_runtime_exit(counter, t0);
  EXPECT_EQ(counter.failures, UINT64_MAX);
  const std::vector<std::chrono::milliseconds> delays = {0ms, 250ms, 500ms, 1000ms, 2000ms, 4000ms, 4000ms};
  for (uint64_t count = 0; count < delays.size(); ++count) EXPECT_EQ(restart_delay(count), delays[count]) << count;
}

TEST(CodexExecutable, NotificationsAreOneOrderedLine) {
  AppServerWriterQueue writer;
  ASSERT_TRUE(send_notification(writer, "initialized", nlohmann::json::object()));
  EXPECT_EQ(run_current_thread(writer.pop()), R"({"method":"initialized","params":{}})");
  writer.close();
  auto refused = send_notification(writer, "initialized", nlohmann::json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "writer closed");
  EXPECT_EQ(run_current_thread(writer.pop()), std::nullopt);
}

struct TarEntry {
  std::string path;
  mode_t type = AE_IFREG;
  std::string content = {};
  std::string link = {};
  bool hard_link = false;
  unsigned perm = 0755;
};

void write_tar_gz(const fs::path& path, const std::vector<TarEntry>& entries, bool gzip = true) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    if (e.hard_link) archive_entry_set_hardlink(entry, e.link.c_str());
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(CodexPackageUnpack, UnpacksAPackageAndRefusesHostileArchives) {
  TempDir temp;
  const fs::path archive_path = temp.path() / "package.tar.gz";
  write_tar_gz(archive_path, {{"package/", AE_IFDIR},
                              {"package/codex-package.json", AE_IFREG, "{}"},
                              {"package/bin/codex", AE_IFREG, "#!/bin/sh\n", {}, false, 04755},
                              {"package/bin/alias", AE_IFLNK, {}, "codex"}});
  const fs::path out = temp.path() / "out" / "nested";
  ASSERT_TRUE(unpack_codex_package(archive_path, out));
  EXPECT_EQ(read_file(out / "package" / "codex-package.json").value(), "{}");
  const auto perms = fs::status(out / "package" / "bin" / "codex").permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(perms & fs::perms::set_uid, fs::perms::none) << "no set-id bit is kept";

  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
  };
  const std::vector<Case> hostile = {
      {"dot_dot", {{"package/../../evil", AE_IFREG, "x"}}},
      {"absolute", {{"/tmp/evil", AE_IFREG, "x"}}},
      {"hard_link", {{"package/a", AE_IFREG, "x"}, {"package/b", AE_IFREG, {}, "/etc/passwd", true}}},
      {"fifo", {{"package/fifo", AE_IFIFO}}},
      {"link_out", {{"package/up", AE_IFLNK, {}, "../.."}}},
      {"write_through_link", {{"package/dir", AE_IFLNK, {}, "sub"}, {"package/dir/x", AE_IFREG, "x"}}},
      {"links_climbing_together", {{"package/s", AE_IFLNK, {}, "."}, {"package/t", AE_IFLNK, {}, "s/.."},
                                   {"package/u", AE_IFLNK, {}, "t/.."}}},
  };
  for (const auto& c : hostile) {
    const fs::path bad = temp.path() / (c.name + ".tar.gz");
    write_tar_gz(bad, c.entries);
    const fs::path dest = temp.path() / ("dest-" + c.name);
    auto result = unpack_codex_package(bad, dest);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().what().starts_with("unpack the Codex package: ")) << c.name << ": " << result.error().what();
  }
  EXPECT_FALSE(fs::exists(temp.path() / "evil"));

  const fs::path many = temp.path() / "many.tar.gz";
  write_tar_gz(many, {{"a", AE_IFREG, "1"}, {"b", AE_IFREG, "2"}, {"c", AE_IFREG, "3"}});
  EXPECT_FALSE(unpack_codex_package(many, temp.path() / "m1", {.max_entries = 2}));
  EXPECT_FALSE(unpack_codex_package(many, temp.path() / "m2", {.max_total_bytes = 2}));

  // A valid tar that is not gzip-compressed is no package either.
  const fs::path bare_tar = temp.path() / "bare.tar";
  write_tar_gz(bare_tar, {{"package/codex-package.json", AE_IFREG, "{}"}}, false);
  auto bare = unpack_codex_package(bare_tar, temp.path() / "bare");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().what(), "unpack the Codex package: invalid gzip header");
  EXPECT_FALSE(fs::exists(temp.path() / "bare" / "package"));

  write_text(temp.path() / "plain.txt", "not gzip at all");
  auto plain = unpack_codex_package(temp.path() / "plain.txt", temp.path() / "p");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().what().starts_with("unpack the Codex package: ")) << plain.error().what();
  auto missing = unpack_codex_package(temp.path() / "none.tar.gz", temp.path() / "q");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().what().starts_with("open " + (temp.path() / "none.tar.gz").string() + ": "));
}

TEST(CodexPackageUnpack, UnpacksThePinnedPackageArchive) {
  const auto package = test_support::pinned_runtime_package();
  if (!package) TAVRIN_PEER_MISSING(package.error().what());
  const fs::path archive_path = package->parent_path() / "codex-package.tgz";
  TAVRIN_NEED_PEER(fs::exists(archive_path), archive_path.string(), test::setup_step::npm(test_support::kPinnedRuntimeNpmPackage));
  TempDir temp;
  ASSERT_TRUE(unpack_codex_package(archive_path, temp.path()));
  auto manifest = read_codex_package_manifest(temp.path() / "package" / "vendor" / "x86_64-unknown-linux-musl");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, "0.165.0");
  EXPECT_EQ(manifest->target, "x86_64-unknown-linux-musl");
  EXPECT_EQ(manifest->entrypoint, "bin/codex");
}

// The stop at exit, with the watcher played by a task the test finishes.
class ShutdownTest : public ::testing::Test {
 protected:
  TempDir temp;
  ScopedEnv data{"XDG_DATA_HOME", temp.path().string()};
  fs::path root = temp.path() / "Tavrin" / "profiles" / "u1" / "codex";
  std::shared_ptr<CodexRuntimeState> state =
      new_harness_state(CodexRuntimeLayout{temp.path(), temp.path()}, root, "key");

  std::string shutdown() {
    testing::internal::CaptureStderr();
    run_current_thread(stop_codex_runtime_at_exit(state));
    return testing::internal::GetCapturedStderr();
  }
  std::set<std::string> unconfirmed() { return *state->unconfirmed_generations.lock_blocking(); }
};

Task<void> finish_watcher(std::shared_ptr<std::optional<Status>> result, Status outcome) {
  *result = std::move(outcome);
  co_return;
}

TEST_F(ShutdownTest, NothingRunningPrintsNothing) {
  Result<ThreadRunGuard> run = begin_thread_run(state->runs, "r1");
  ASSERT_TRUE(run);
  EXPECT_EQ(shutdown(), "");
  EXPECT_TRUE(run_cancel_token(*run).cancelled());
  EXPECT_TRUE(run_stop_requested(*run));
}

TEST_F(ShutdownTest, StopsTheRunningAppServer) {
  Runtime runtime;  // runs the watchers; stopped before the folder goes back
  runtime.start(1);
  for (const bool watcher_fails : {false, true}) {
    const std::string generation =
        watcher_fails ? "11111111-1111-4111-8111-111111111111" : "22222222-2222-4222-8222-222222222222";
    AppServerHandle handle{.generation = generation};
    bool fired = false;
    handle.stop_signal = [&] { fired = true; };
    Status outcome = watcher_fails ? Status(fail("app-server exited with exit code: 1")) : Status();
    handle.watcher = spawn_with_handle(runtime.executor(), finish_watcher(handle.watcher_result, outcome));
    *state->app_server.lock_blocking() = std::move(handle);
    const std::string err = shutdown();
    EXPECT_TRUE(fired);
    EXPECT_FALSE(state->app_server.lock_blocking()->has_value());
    if (watcher_fails) {
      EXPECT_EQ(err, "codex runtime cleanup remains uncertain: app-server exited with exit code: 1\n");
      EXPECT_TRUE(unconfirmed().contains(generation));
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(ShutdownTest, RechecksUnconfirmedGenerationsThroughTheirReceipts) {
  const std::string missing = "33333333-3333-4333-8333-333333333333";
  const std::string stopped = "44444444-4444-4444-8444-444444444444";
  ASSERT_TRUE(write_runtime_receipt(root, Receipt{.generation = stopped, .status = "stopped"}));
  state->unconfirmed_generations.lock_blocking()->insert(stopped);
  EXPECT_EQ(shutdown(), "");
  EXPECT_TRUE(unconfirmed().empty());

  state->unconfirmed_generations.lock_blocking()->insert(missing);
  EXPECT_EQ(shutdown(), "codex runtime cleanup remains uncertain: native runtime cleanup is still unconfirmed\n");
  EXPECT_EQ(unconfirmed(), std::set<std::string>{missing});

  // A receipt naming another generation stops the check: later generations stay unchecked.
  const std::string first = "00000000-0000-4000-8000-000000000000";
  const std::string later = "55555555-5555-4555-8555-555555555555";
  ASSERT_TRUE(write_runtime_receipt(root, Receipt{.generation = later, .status = "stopped"}));
  const fs::path first_path = runtime_receipt_path(root, first).value();
  ASSERT_TRUE(atomic_write_file(first_path, encode_runtime_receipt(Receipt{.generation = later, .status = "stopped"})));
  state->unconfirmed_generations.lock_blocking()->insert(first);
  state->unconfirmed_generations.lock_blocking()->insert(later);
  EXPECT_EQ(shutdown(), "codex runtime cleanup remains uncertain: runtime receipt generation mismatch\n");
  EXPECT_TRUE(unconfirmed().contains(later));
}

// Stopping one generation by name: another generation's runtime keeps running, and the answer comes from
// the named generation's receipt alone.
TEST_F(ShutdownTest, StoppingAGenerationLeavesEveryOtherOneRunning) {
  Runtime runtime;  // runs the watcher; stopped before the folder goes back
  runtime.start(1);
  const std::string older = "66666666-6666-4666-8666-666666666666";
  const std::string newer = "77777777-7777-4777-8777-777777777777";
  AppServerHandle handle{.generation = newer};
  bool fired = false;
  handle.stop_signal = [&] { fired = true; };
  handle.watcher = spawn_with_handle(runtime.executor(), finish_watcher(handle.watcher_result, Status()));
  *state->app_server.lock_blocking() = std::move(handle);
  state->unconfirmed_generations.lock_blocking()->insert(older);

  Status stopped = run_current_thread(stop_runtime_generation(state, older));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().what(),
            "The originating runtime has not confirmed cleanup; another generation was left untouched.");
  EXPECT_TRUE(unconfirmed().contains(older));

  ASSERT_TRUE(write_runtime_receipt(root, Receipt{.generation = older, .status = "stopped"}));
  EXPECT_TRUE(check_runtime_cleanup(*state, older).value_or(false));
  EXPECT_TRUE(unconfirmed().contains(older)) << "the check changes nothing";
  EXPECT_TRUE(run_current_thread(stop_runtime_generation(state, older)));
  EXPECT_FALSE(unconfirmed().contains(older));
  EXPECT_FALSE(fired);
  ASSERT_TRUE(state->app_server.lock_blocking()->has_value());
  EXPECT_EQ((*state->app_server.lock_blocking())->generation, newer);

  ASSERT_TRUE(write_runtime_receipt(root, Receipt{.generation = newer, .status = "stopped"}));
  EXPECT_TRUE(run_current_thread(stop_runtime_generation(state, newer)));
  EXPECT_TRUE(fired);
  EXPECT_FALSE(state->app_server.lock_blocking()->has_value());
}

}  // namespace
}  // namespace tavrin::codex
