#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "install_fixture.hpp"
#include "models/install/runtime.hpp"
#include "models/manifest.hpp"
#include "models/routing/mod.hpp"

namespace tavrin::models::install {
namespace {

namespace fs = std::filesystem;
using testing::InstallFixture;
using testing::write_test_file;
using test::ArchiveEntrySpec;

std::string contents(const fs::path& path) { return read_file(path).value_or("<missing>"); }

// Names in `folder` that a swap or an install leaves behind when it fails to clean up.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("runtime.") || name.starts_with("llama-runtime-")) names.push_back(name);
  }
  return names;
}

class RuntimeInstallTest : public InstallFixture {
 protected:
  // Serves `archive` as the pinned runtime archive.
  void serve_archive(const std::string& archive) {
    host().put("/llama.zip", archive);
    InstallSources sources;
    sources.llama_archive = {host().url("/llama.zip"), test::sha256_of(archive)};
    sources.embed_model = {host().url("/embed.gguf"), test::sha256_of("embedding weights")};
    host().put("/embed.gguf", "embedding weights");
    settings().sources = sources;
  }
  static std::string good_archive() {
    return test::make_zip({{.name = "build/", .kind = ArchiveEntrySpec::Kind::folder},
                           {.name = "build/bin/llama-server", .data = test::version_script(0), .mode = 0755},
                           {.name = "build/bin/libggml-vulkan.so", .data = "library"},
                           {.name = "README.md", .data = "readme"}});
  }
  // An earlier runtime, which every failed install must leave as it is.
  void install_previous_runtime() {
    write_test_file(runtime() / "llama-server", test::version_script(0), 0755);
    write_test_file(runtime() / "old-build.txt", "b9000");
  }
  fs::path runtime() const { return root() / "llama"; }
  Status install(RuntimeInstallRequest request) { return run(install_local_runtime(app(), std::move(request))); }
  static RuntimeInstallRequest request(std::string component = "chat_model", bool force = false) {
    RuntimeInstallRequest r;
    r.progress.component = std::move(component);
    r.percent_base = 0;
    r.percent_span = 100;
    r.force = force;
    return r;
  }
};

TEST_F(RuntimeInstallTest, InstallsTheServerFolderWithReceiptsAndKeepsTheArchive) {
  const std::string archive = good_archive();
  serve_archive(archive);
  install_previous_runtime();
  ASSERT_TRUE(install(request()));

  EXPECT_EQ(contents(runtime() / "llama-server"), test::version_script(0));
  EXPECT_TRUE(fs::exists(runtime() / "libggml-vulkan.so"));
  EXPECT_FALSE(fs::exists(runtime() / "README.md"));
  EXPECT_FALSE(fs::exists(runtime() / "old-build.txt"));
  EXPECT_EQ(contents(runtime() / "llama-server.version"), "b10739");
  EXPECT_EQ(contents(runtime() / ".tavrin-archive-sha256"), test::sha256_of(archive));
  EXPECT_EQ(fs::status(runtime()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(runtime_install_verified(runtime(), settings().sources.llama_archive.sha256));
  EXPECT_EQ(contents(root() / "cache" / std::string(kLlamaArchiveName)), archive);
  EXPECT_TRUE(leftovers(root()).empty());
  EXPECT_EQ(load_install_manifest().runtime_version, "3");

  auto records = events_named(kModelInstallProgressEvent);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().at("stage"), "Extracting llama-server");
  EXPECT_EQ(records.back().at("phase"), "extracting");

  // Verified now: a second install that is not forced touches nothing.
  clear_events();
  ASSERT_TRUE(install(request()));
  EXPECT_EQ(host().requests_for("/llama.zip"), 1u);
  EXPECT_TRUE(events().empty());
}

TEST_F(RuntimeInstallTest, UpdateComponentReportsOnlyThroughTheUpdateState) {
  serve_archive(good_archive());
  ASSERT_TRUE(install(request("runtime_update")));
  EXPECT_TRUE(events_named(kModelInstallProgressEvent).empty());
  auto updates = events_named(kLocalRuntimeUpdateEvent);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back(),
            nlohmann::json::parse(R"({"state":"updating","stage":"Extracting llama-server","percent":100.0})"));
}

TEST_F(RuntimeInstallTest, RefusedArchivesLeaveThePreviousRuntimeAndNoStaging) {
  const std::string script = test::version_script(0);
  const struct {
    const char* what;
    std::string archive;
    bool wrong_digest;
    std::string expected_prefix;
  } cases[] = {
      {"digest", good_archive(), true, "download SHA-256 mismatch: expected "},
      {"parent path", test::make_zip({{.name = "../llama-server", .data = script, .mode = 0755}}), false,
       "extract runtime: entry path"},
      {"absolute path", test::make_zip({{.name = "/tmp/llama-server", .data = script, .mode = 0755}}), false,
       "extract runtime: entry path"},
      {"link out", test::make_zip({{.name = "bin", .data = "/usr/bin", .kind = ArchiveEntrySpec::Kind::symlink},
                                   {.name = "bin/llama-server", .data = script, .mode = 0755}}),
       false, "extract runtime: link"},
      {"server as link", test::make_zip({{.name = "real-server", .data = script, .mode = 0755},
                                         {.name = "llama-server", .data = "real-server",
                                          .kind = ArchiveEntrySpec::Kind::symlink}}),
       false, "llama-server in the extracted archive is not a regular file"},
      {"link out of the server's folder",
       test::make_zip({{.name = "lib/libggml.so", .data = "lib"},
                       {.name = "bin/llama-server", .data = script, .mode = 0755},
                       {.name = "bin/libggml.so", .data = "../lib/libggml.so", .kind = ArchiveEntrySpec::Kind::symlink}}),
       false, "extract runtime: link \"libggml.so\" points outside the folder of llama-server"},
      {"no server", test::make_zip({{.name = "bin/llama-cli", .data = script, .mode = 0755}}), false,
       "llama-server not found in extracted archive"},
      {"server fails", test::make_zip({{.name = "llama-server", .data = test::version_script(3, "no vulkan"), .mode = 0755}}),
       false, "staged llama-server failed validation with exit code: 3: no vulkan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root());
    install_previous_runtime();
    serve_archive(c.archive);
    if (c.wrong_digest) {
      settings().sources.llama_archive.sha256 = test::sha256_of("another archive");
    }
    auto done = install(request("chat_model", true));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().what().starts_with(c.expected_prefix)) << done.error().what();
    EXPECT_EQ(contents(runtime() / "old-build.txt"), "b9000");
    EXPECT_TRUE(leftovers(root()).empty());
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "llama-server"));
    EXPECT_EQ(load_install_manifest().runtime_version, std::nullopt);
  }
}

TEST_F(RuntimeInstallTest, StartsAgainOnlyTheServersThatRan) {
  serve_archive(good_archive());
  auto state = routing::new_routing_state();
  state->lock_blocking()->asr_server.emplace();
  app().manage(state);
  std::vector<LocalServerRole> started;
  installs().set_control({.start_server = [&started](AppHandle, LocalServerRole role) -> Task<Status> {
    started.push_back(role);
    co_return Status{};
  }});
  ASSERT_TRUE(install(request()));
  EXPECT_EQ(started, std::vector<LocalServerRole>{LocalServerRole::asr});
  EXPECT_FALSE(state->lock_blocking()->asr_server.has_value());
}

TEST_F(RuntimeInstallTest, NoServerStartCanLaunchWhileTheFolderIsSwapped) {
  // Chat and embedding starts launch under their start locks alone, so the install holds those too.
  serve_archive(good_archive());
  auto state = routing::new_routing_state();
  app().manage(state);
  std::vector<std::string> free_start_locks;
  installs().set_control(
      {.stop_outdated_server = [&free_start_locks](routing::RoutingState& routing, LocalServerRole role) -> Task<Result<bool>> {
        if (role == LocalServerRole::chat) {
          if (routing.chat_starts->try_lock()) free_start_locks.push_back("chat");
          if (routing.embed_starts->try_lock()) free_start_locks.push_back("embed");
        }
        co_return false;
      }});
  ASSERT_TRUE(install(request()));
  EXPECT_TRUE(free_start_locks.empty()) << free_start_locks.front();
  // Released once the install is done, for the starts that follow it.
  EXPECT_TRUE(state->lock_blocking()->chat_starts->try_lock().has_value());
  EXPECT_TRUE(state->lock_blocking()->embed_starts->try_lock().has_value());
}

TEST_F(RuntimeInstallTest, CancelSeenAfterTheCheckStopsBeforeAnyServerIsTouched) {
  serve_archive(good_archive());
  install_previous_runtime();
  auto r = request("chat_model", true);
  r.progress.cancel = std::make_shared<std::atomic<bool>>(false);
  // Set once the archive is downloaded: the engine no longer looks, the install's own check does.
  app().listen(std::string(kModelInstallProgressEvent), [flag = r.progress.cancel](const nlohmann::json& e) {
    if (e.at("stage") == "Extracting llama-server") flag->store(true);
  });
  auto done = install(std::move(r));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().what(), "install cancelled");
  EXPECT_EQ(contents(runtime() / "old-build.txt"), "b9000");
  EXPECT_TRUE(leftovers(root()).empty());
}

class RuntimeFolderTest : public InstallFixture {
 protected:
  fs::path staged() const { return root() / "staged"; }
  fs::path runtime() const { return root() / "llama"; }
  Status swap() { return run(swap_runtime_folder(staged(), runtime(), settings().timings)); }
};

TEST(RuntimeUpgradeEvent, NamesTheOutcomeAndTheFailuresCategory) {
  EXPECT_EQ(runtime_install_event(Status{}),
            (nlohmann::json{{"action", "downloaded"}, {"model_kind", "local_runtime"}, {"outcome", "success"}}));
  const struct {
    const char* failure;
    const char* type;
  } cases[] = {
      {"download failed: connection reset by peer", "network"},
      {"llama-server archive sha256 mismatch", "integrity"},
      {"the volume is full", "unknown"},
      {"download SHA-256 mismatch: expected aa, got bb", "integrity"},
      {"install cancelled", "cancelled"},
      {"llama-server.exe not found in extracted archive", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    const nlohmann::json event = runtime_install_event(fail(c.failure));
    EXPECT_EQ(event["outcome"], "failure");
    EXPECT_EQ(event["failure_type"], c.type);
  }
}

TEST_F(RuntimeFolderTest, ReceiptsDecideWhetherTheRuntimeIsVerified) {
  const std::string digest = test::sha256_of("archive");
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string version;
    std::string receipt;
    bool verified;
  } cases[] = {
      {"b10739", digest, true},        {"b10739\n", "  " + digest + "\n", true}, {"B10739", digest, false},
      {"b10738", digest, false},       {"b10739", digest.substr(1), false},      {"b10739", digest + "0", false},
      {"b10739", upper, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(runtime());
    write_test_file(runtime() / "llama-server", "x", 0755);
    write_test_file(runtime() / "llama-server.version", c.version);
    write_test_file(runtime() / ".tavrin-archive-sha256", c.receipt);
    EXPECT_EQ(runtime_install_verified(runtime(), digest), c.verified) << c.version << " / " << c.receipt;
    EXPECT_EQ(outdated_runtime_present(runtime(), digest), !c.verified);
  }
  fs::remove(runtime() / "llama-server");
  EXPECT_FALSE(runtime_install_verified(runtime(), digest));
  EXPECT_FALSE(outdated_runtime_present(runtime(), digest));
}

TEST_F(RuntimeFolderTest, FirstInstallMovesTheStagedFolderIntoPlace) {
  write_test_file(staged() / "llama-server", test::version_script(0), 0755);
  ASSERT_TRUE(swap());
  EXPECT_TRUE(fs::exists(runtime() / "llama-server"));
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_TRUE(leftovers(root()).empty());
}

TEST_F(RuntimeFolderTest, ReplacingDropsEverythingOfThePreviousFolder) {
  write_test_file(runtime() / "llama-server", "old", 0755);
  write_test_file(runtime() / "logs" / "server.log", "log");
  write_test_file(staged() / "llama-server", test::version_script(0), 0755);
  ASSERT_TRUE(swap());
  EXPECT_EQ(contents(runtime() / "llama-server"), test::version_script(0));
  EXPECT_FALSE(fs::exists(runtime() / "logs"));
  EXPECT_TRUE(leftovers(root()).empty());
}

TEST_F(RuntimeFolderTest, ANewServerThatFailsIsRolledBack) {
  write_test_file(runtime() / "llama-server", test::version_script(0), 0755);
  write_test_file(runtime() / "marker", "previous");
  write_test_file(staged() / "llama-server", test::version_script(1, "bad build\n"), 0755);
  auto done = swap();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().what(),
            "runtime validation failed after swap; restored previous runtime: staged llama-server failed validation "
            "with exit code: 1: bad build");
  EXPECT_EQ(contents(runtime() / "marker"), "previous");
  EXPECT_TRUE(leftovers(root()).empty());
}

TEST_F(RuntimeFolderTest, ExecutableCheckOutcomes) {
  auto timings = testing::fast_timings();
  timings.validation_timeout = std::chrono::milliseconds(300);
  const struct {
    std::string script;
    std::string expected;  // empty: success
  } cases[] = {
      {test::version_script(0), ""},
      {test::version_script(2, "  missing libvulkan.so.1  "), "staged llama-server failed validation with exit code: 2: missing libvulkan.so.1"},
      {test::version_script(0, {}, true), "llama-server validation timed out"},
      // Run from its own folder, as the servers are.
      {"#!/bin/sh\n[ \"$(pwd -P)\" = \"$(cd \"$(dirname \"$0\")\" && pwd -P)\" ] || { printf 'ran in %s' \"$(pwd)\" >&2; exit 5; }\n",
       ""},
      {test::version_script(4, "bad \xff byte"), "staged llama-server failed validation with exit code: 4: bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    write_test_file(root() / "check" / "llama-server", c.script, 0755);
    auto done = run(validate_runtime_executable(root() / "check" / "llama-server", "llama-server", timings.validation_timeout));
    EXPECT_EQ(done ? std::string() : done.error().what(), c.expected);
  }
  auto missing =
      run(validate_runtime_executable(root() / "nowhere" / "llama-server", "llama-server", timings.validation_timeout));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().what().starts_with("resolve runtime: ")) << missing.error().what();
  auto relative = run(validate_runtime_executable("llama-server", "llama-server", timings.validation_timeout));
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().what(), "runtime path must be absolute: llama-server");
}

}  // namespace
}  // namespace tavrin::models::install
