// The installer's commands end to end against the loopback download host.
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "install_fixture.hpp"
#include "models/chat_models.hpp"
#include "models/install/catalog.hpp"
#include "models/install/mod.hpp"
#include "models/install/runtime.hpp"
#include "models/manifest.hpp"
#include "platform/account_context.hpp"

namespace tavrin::models::install {
namespace {

namespace fs = std::filesystem;
using testing::InstallFixture;
using testing::write_test_file;

void age(const fs::path& path, std::chrono::hours hours) {
  const auto when = fs::file_time_type::clock::now() - hours;
  fs::last_write_time(path, when);
}

class InstallCommandsTest : public InstallFixture {
 protected:
  InstallCommandsTest() {
    // The chat model choice is the account's; any account will do (the first one set in the process wins).
    (void)platform::set_account_context("installer-test");
    archive_ = test::make_zip({{.name = "bin/llama-server", .data = test::version_script(0), .mode = 0755}});
    host().put("/llama.zip", archive_);
    host().put("/embed.gguf", "embedding weights");
    host().put("/e4b.gguf", "chat weights");
    host().put("/e4b-mmproj.gguf", "projector weights");
    sources_.llama_archive = {host().url("/llama.zip"), test::sha256_of(archive_)};
    sources_.embed_model = {host().url("/embed.gguf"), test::sha256_of("embedding weights")};
    sources_.chat_models = {{"gemma-4-e4b",
                             {host().url("/e4b.gguf"), test::sha256_of("chat weights")},
                             PinnedFile{host().url("/e4b-mmproj.gguf"), test::sha256_of("projector weights")}}};
    settings().sources = sources_;
    // Both prerequisites present.
    write_test_file(root() / "libs" / "libstdc++.so.6", "lib");
    write_test_file(root() / "libs" / "libgomp.so.1", "lib");
    write_test_file(root() / "libs" / "libvulkan.so.1", "lib");
    settings().library_folders = {root() / "libs"};
    installs().set_control({.restart_routing = [this](AppHandle) -> Task<Status> {
      ++routing_restarts_;
      if (fail_restart_) co_return fail("router port busy");
      co_return Status{};
    }});
  }
  fs::path runtime() const { return root() / "llama"; }
  std::vector<std::string> stages(std::string_view event) {
    std::vector<std::string> out;
    for (auto& e : events_named(event)) out.push_back(e.at("stage").get<std::string>());
    return out;
  }

  std::string archive_;
  InstallSources sources_;
  int routing_restarts_ = 0;
  bool fail_restart_ = false;
};

TEST_F(InstallCommandsTest, InstallRuntimeInstallsEverythingAndRestartsRouting) {
  publish_runtime_update(app(), LocalRuntimeUpdate::failed("earlier automatic update failed"));
  ASSERT_TRUE(run(install_runtime(app())));
  EXPECT_TRUE(runtime_install_verified(runtime(), settings().sources.llama_archive.sha256));
  EXPECT_EQ(read_file(*embed_model_file()).value_or(""), "embedding weights");
  EXPECT_EQ(routing_restarts_, 1);
  EXPECT_EQ(load_install_manifest(), (InstallManifest{"3", std::nullopt, "embeddinggemma-300m"}));
  EXPECT_EQ(stages(kInstallProgressEvent), (std::vector<std::string>{"Starting local AI", "Semantic memory ready"}));
  auto progress = stages(kModelInstallProgressEvent);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress[0], "Checking C++ runtime");
  EXPECT_EQ(progress[1], "Checking Vulkan runtime");
  EXPECT_EQ(events_named(kLocalRuntimeUpdateEvent).back(), nlohmann::json::parse(R"({"state":"complete"})"));
}

TEST_F(InstallCommandsTest, InstallRuntimeFailureRestoresRoutingAndSaysSetupFailed) {
  fs::remove(root() / "libs" / "libvulkan.so.1");
  auto done = run(install_runtime(app()));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().what().starts_with("Vulkan runtime is missing: libvulkan.so.1 was not found on this system."))
      << done.error().what();
  EXPECT_EQ(routing_restarts_, 1);
  EXPECT_FALSE(fs::exists(runtime() / "llama-server"));
  EXPECT_EQ(host().requests_for("/llama.zip"), 0u);
  auto records = events_named(kModelInstallProgressEvent);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().at("stage"), "Setup failed");
  EXPECT_EQ(records.back().at("phase"), "error");
  EXPECT_EQ(records.back().at("detail"), done.error().what());
  EXPECT_EQ(load_install_manifest(), InstallManifest{});
}

TEST_F(InstallCommandsTest, RoutingRestartFailureFailsTheCommandAfterASecondAttempt) {
  fail_restart_ = true;
  auto done = run(install_runtime(app()));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().what(), "start routing after forced runtime install: router port busy");
  EXPECT_EQ(routing_restarts_, 2);
  // The runtime install itself succeeded and says so; the command's own record is not written.
  EXPECT_EQ(load_install_manifest(), (InstallManifest{"3", std::nullopt, std::nullopt}));
}

TEST_F(InstallCommandsTest, AutomaticUpdateReplacesAnOutdatedRuntimeOnceAndRemembersAFailure) {
  write_test_file(runtime() / "llama-server", test::version_script(0), 0755);
  write_test_file(runtime() / "llama-server.version", "b9000");
  ASSERT_TRUE(run(ensure_runtime_current(app(), false)));
  EXPECT_TRUE(runtime_install_verified(runtime(), settings().sources.llama_archive.sha256));
  EXPECT_TRUE(events_named(kModelInstallProgressEvent).empty());
  EXPECT_EQ(events_named(kLocalRuntimeUpdateEvent).front().at("stage"), "Updating local AI runtime");
  EXPECT_EQ(runtime_update_snapshot(app()), LocalRuntimeUpdate::complete());

  // Outdated again, and the archive now refused: the failure is remembered and not retried on its own.
  write_test_file(runtime() / "llama-server.version", "b9000");
  fs::remove(root() / "cache" / std::string(kLlamaArchiveName));
  auto wrong = sources_;
  wrong.llama_archive.sha256 = test::sha256_of("a different archive");
  settings().sources = wrong;
  auto failed = run(ensure_runtime_current(app(), false));
  ASSERT_FALSE(failed);
  const std::size_t fetched = host().requests_for("/llama.zip");
  auto again = run(ensure_runtime_current(app(), false));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().what(), failed.error().what());
  EXPECT_EQ(host().requests_for("/llama.zip"), fetched);

  // The forced retry installs again and restarts routing.
  settings().sources = sources_;
  ASSERT_TRUE(run(retry_local_runtime_update(app())));
  EXPECT_EQ(routing_restarts_, 1);
  EXPECT_EQ(runtime_update_snapshot(app()), LocalRuntimeUpdate::complete());
}

TEST_F(InstallCommandsTest, TwoUpdatesArrivingTogetherUpdateOnce) {
  write_test_file(runtime() / "llama-server", test::version_script(0), 0755);
  write_test_file(runtime() / "llama-server.version", "b9000");
  // Both callers find the runtime outdated and then wait for the installer lock, which the test holds.
  std::optional<AsyncMutex::Lock> held = installs().lock().try_lock();
  ASSERT_TRUE(held);
  Runtime callers;
  callers.start(1);
  Status outcomes[2];
  AsyncEvent finished[2];
  for (int i = 0; i < 2; ++i) {
    auto call = [](AppHandle app, Status* out, AsyncEvent done) -> Task<void> {
      *out = co_await ensure_runtime_current(std::move(app), false);
      done.set();
    };
    spawn(callers.executor(), call(app(), &outcomes[i], finished[i]), "update caller");
  }
  // One thread runs the posts in order: once this one runs, both callers are waiting for the lock.
  AsyncEvent both_waiting;
  auto mark = [](AsyncEvent done) -> Task<void> {
    done.set();
    co_return;
  };
  spawn(callers.executor(), mark(both_waiting), "marker");
  both_waiting.wait_blocking();
  held.reset();
  finished[0].wait_blocking();
  finished[1].wait_blocking();
  callers.stop();

  EXPECT_TRUE(outcomes[0]) << outcomes[0].error().what();
  EXPECT_TRUE(outcomes[1]) << outcomes[1].error().what();
  EXPECT_EQ(host().requests_for("/llama.zip"), 1u);
  std::size_t updates = 0;
  for (auto& state : events_named(kLocalRuntimeUpdateEvent)) {
    if (state.value("stage", "") == "Updating local AI runtime") ++updates;
  }
  EXPECT_EQ(updates, 1u) << "the second caller found the runtime current under the lock";
  EXPECT_EQ(runtime_update_snapshot(app()), LocalRuntimeUpdate::complete());
}

TEST_F(InstallCommandsTest, MissingRuntimeIsLeftAloneAutomaticallyAndReportedWhenForced) {
  EXPECT_TRUE(run(ensure_runtime_current(app(), false)));
  auto forced = run(retry_local_runtime_update(app()));
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().what(), "The local AI runtime was removed. Install it in System Status.");
  EXPECT_EQ(host().requests_for("/llama.zip"), 0u);
}

TEST_F(InstallCommandsTest, ChatModelInstallEndsReadyAndRecordsTheModel) {
  ASSERT_TRUE(run(install_chat_model(app(), std::string("no-such-model"))));
  const LocalModelSpec& first = builtin_chat_models().front();
  EXPECT_EQ(read_file(*local_model_file_path(first)).value_or(""), "chat weights");
  EXPECT_EQ(read_file(*chat_projector_path(first)).value_or(""), "projector weights");
  EXPECT_EQ(read_file(*embed_model_file()).value_or(""), "embedding weights");
  EXPECT_EQ(load_install_manifest().chat_model_id, "gemma-4-e4b");
  // The choice is written as every other chooser writes it: the bare id, readable like the other profile files.
  const auto choice = active_chat_model_path();
  ASSERT_TRUE(choice);
  EXPECT_EQ(read_file(*choice).value_or(""), "gemma-4-e4b");
  struct stat info {};
  ASSERT_EQ(::stat(choice->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  auto records = events_named(kModelInstallProgressEvent);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().at("stage"), "Ready");
  EXPECT_EQ(records.back().at("model_name"), "Gemma 4 E4B");
}

TEST_F(InstallCommandsTest, ChatModelInstallCancelledDuringTheDownload) {
  auto release = std::make_shared<test::FakeGate>();
  host().put_stalled("/e4b.gguf", "chat", release);
  std::thread canceller([&] {
    host().server().wait_for_requests(2);  // the runtime archive, then the chat model
    (void)cancel_model_install(app(), "chat_model");
  });
  auto done = run(install_chat_model(app(), std::nullopt));
  canceller.join();
  release->open();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().what(), "install cancelled");
  auto records = events_named(kModelInstallProgressEvent);
  EXPECT_EQ(records.back().at("stage"), "Download cancelled");
  EXPECT_EQ(records.back().at("phase"), "cancelled");
  EXPECT_EQ(records.back().at("detail"), "");
  EXPECT_EQ(load_install_manifest().chat_model_id, std::nullopt);
  EXPECT_TRUE(testing::partial_files(root()).empty());
}

// A projector this build pins no digest for is never fetched unverified: the run stops there, after the
// chat model file, and says what is missing.
TEST_F(InstallCommandsTest, ChatModelInstallRefusesAProjectorWithoutAPinnedDigest) {
  auto unpinned = sources_;
  unpinned.chat_models[0].mmproj->sha256.clear();
  settings().sources = unpinned;
  auto done = run(install_chat_model(app(), std::nullopt));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().what(), "vision projector is missing a compiled SHA-256");
  const LocalModelSpec& first = builtin_chat_models().front();
  EXPECT_EQ(read_file(*local_model_file_path(first)).value_or(""), "chat weights");
  EXPECT_FALSE(fs::exists(*chat_projector_path(first)));
  EXPECT_EQ(host().requests_for("/e4b-mmproj.gguf"), 0u);
  EXPECT_EQ(load_install_manifest().chat_model_id, std::nullopt);
  auto records = events_named(kModelInstallProgressEvent);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().at("stage"), "Download failed");
  EXPECT_EQ(records.back().at("phase"), "error");
  EXPECT_EQ(records.back().at("detail"), "vision projector is missing a compiled SHA-256");
}

TEST(CancelRegistry, CancelsOnlyTheRegisteredComponent) {
  InstallState installs;
  auto flag = installs.register_cancel("chat_model");
  installs.cancel("asr_model");
  EXPECT_FALSE(flag->load());
  installs.cancel("chat_model");
  EXPECT_TRUE(flag->load());
  auto fresh = installs.register_cancel("chat_model");
  EXPECT_FALSE(fresh->load());
  installs.clear_cancel();
  installs.cancel("chat_model");
  EXPECT_FALSE(fresh->load());
}

TEST_F(InstallCommandsTest, RemovingTheEmbeddingModelClearsItFromTheManifest) {
  record_runtime_install_in_manifest();
  ASSERT_TRUE(run(remove_embed_model()));  // no file: still cleared
  EXPECT_EQ(load_install_manifest(), (InstallManifest{"3", std::nullopt, std::nullopt}));
  write_test_file(*embed_model_file(), "weights");
  ASSERT_TRUE(run(remove_embed_model()));
  EXPECT_FALSE(fs::exists(*embed_model_file()));
}

TEST_F(InstallCommandsTest, StartUpSweepRemovesOnlyStaleLeftovers) {
  const struct {
    fs::path path;
    bool folder;
    int hours_old;
    bool removed;
  } cases[] = {
      {root() / "models" / "m.gguf.part-4120-00000000000000ff", false, 25, true},
      {root() / "models" / "n.gguf.part-4120-00000000000000ff", false, 23, false},
      {root() / "models" / "embed" / "e.gguf.part-1-0000000000000001", false, 25, true},
      {root() / "models" / "embed" / "deeper" / "x.part-1-0000000000000001", false, 25, false},
      {root() / "cache" / "vc_redist.x64.exe.part", false, 25, true},
      {root() / "models" / "folder.part-1-0000000000000001", true, 25, false},
      {root() / "llama-runtime-1-0000000000000001", true, 25, true},
      {root() / "runtime.previous-0000000000000001", false, 25, false},
      {root() / "runtime.failed-0000000000000001", true, 23, false},
      {root() / "cache" / "asr-incoming-1", true, 25, true},
      {root() / "models" / "llama-runtime-1-0000000000000002", true, 25, false},
      // Not valid UTF-8: no name the installer writes.
      {root() / "models" / "film\xff.part", false, 25, false},
      {root() / "llama-runtime-\xff", true, 25, false},
  };
  for (const auto& c : cases) {
    if (c.folder) {
      fs::create_directories(c.path / "inside");
    } else {
      write_test_file(c.path, "partial");
    }
  }
  for (const auto& c : cases) age(c.path, std::chrono::hours(c.hours_old));
  run(cleanup_stale_install_files(install_state_of(app())));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
}

TEST_F(InstallCommandsTest, StartUpSweepFollowsNoLinkedFolder) {
  // The models and cache folders made links to folders of the user's own: an old unfinished download
  // of a browser there, and a folder named like a staging folder, stay.
  const fs::path downloads = root().parent_path() / "downloads";
  const fs::path elsewhere = root().parent_path() / "elsewhere";
  const fs::path part = downloads / "film.mkv.part";
  const fs::path staging = elsewhere / "asr-incoming-1";
  write_test_file(part, "half a film");
  fs::create_directories(staging / "inside");
  for (const fs::path& path : {part, staging}) age(path, std::chrono::hours(25));
  for (const auto& [link, target] : {std::pair{root() / "models", downloads}, std::pair{root() / "cache", elsewhere}}) {
    fs::remove_all(link);
    fs::create_directory_symlink(target, link);
  }
  run(cleanup_stale_install_files(install_state_of(app())));
  EXPECT_TRUE(fs::exists(part));
  EXPECT_TRUE(fs::exists(staging));
}

}  // namespace
}  // namespace tavrin::models::install
