// The files computer use keeps: the policy switch and its command, the desktop ownership lock with the
// readiness probe, the record and replay session control files, and saved workflows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <thread>

#include "core/files.hpp"
#include "core/sanitizers.hpp"
#include "cua/broker.hpp"
#include "cua/desktop_lock.hpp"
#include "cua/policy_reader.hpp"
#include "cua/runs/replay_lease.hpp"
#include "cua/subprocess_ipc.hpp"
#include "cua/tool_error.hpp"
#include "cua/workflow_store.hpp"
#include "cua/workflows.hpp"
#include "cua_fixture.hpp"
#include "platform/desktop_session.hpp"
#include "platform/unique_fd.hpp"
#include "support/eventually.hpp"
#include "support/folder_turn.hpp"

namespace tavrin::cua {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ComputerUsePolicyFile, OnlyAMissingFileTurnsComputerUseOn) {
  testing::SignedInProfile profile;
  const fs::path dir = profile.computer_use();
  fs::create_directories(dir);
  const fs::path path = dir / "policy.json";
  EXPECT_EQ(*read_computer_use_policy_file(path), (ComputerUsePolicy{1, true}));
  for (auto [text, enabled] : {std::pair{R"({"version": 7, "enabled": false, "x": 1})", false},
                               std::pair{"[1, true]", true}}) {
    std::ofstream(path) << text;
    EXPECT_EQ(*read_computer_use_policy_file(path), (ComputerUsePolicy{1, enabled})) << text;
  }
  const std::string prefix = "invalid Computer Use policy " + path.string() + ": ";
  for (auto [text, message] : {std::pair{R"({"enabled": true})", "missing field `version`"},
                               std::pair{R"({"version": 1})", "missing field `enabled`"},
                               std::pair{R"({"version": -1, "enabled": true})", "invalid value: integer `-1`, expected u32"},
                               std::pair{R"({"version": 1, "enabled": "yes"})", "invalid type: string, expected a boolean"},
                               std::pair{"[1]", "invalid length 1, expected struct ComputerUsePolicy with 2 elements"},
                               std::pair{"true", "invalid type: boolean, expected struct ComputerUsePolicy"}}) {
    std::ofstream(path) << text;
    auto read = read_computer_use_policy_file(path);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().what(), prefix + message) << text;
  }

  // A folder that cannot be looked into is no missing file: computer use goes off. Permissions do not bind
  // root, a file standing where the folder should be stops everyone.
  struct Blocked {
    const char* reason;
    std::function<void()> block;
    std::function<void()> mend;
  };
  std::vector<Blocked> ways = {{"Not a directory",
                                [&] {
                                  fs::remove_all(dir);
                                  std::ofstream(dir) << "not a folder";
                                },
                                [&] {
                                  fs::remove(dir);
                                  fs::create_directories(dir);
                                }}};
  if (::geteuid() != 0) {
    ways.push_back({"Permission denied", [&] { fs::permissions(dir, fs::perms::none); },
                    [&] { fs::permissions(dir, fs::perms::owner_all); }});
  }
  for (const Blocked& way : ways) {
    way.block();
    auto unreadable = read_computer_use_policy_file(path);
    ComputerUseBrokerState state;
    const bool initialised = init_computer_use_policy(state).has_value();
    way.mend();
    ASSERT_FALSE(unreadable) << way.reason;
    EXPECT_NE(unreadable.error().what().find(way.reason), std::string::npos) << unreadable.error().what();
    EXPECT_FALSE(initialised) << way.reason;
    EXPECT_EQ(state.policy, (ComputerUsePolicy{1, false})) << way.reason;
  }
}

TEST(ComputerUsePolicyFile, TheCommandWritesThePrettyFileAndReloadsOnlyOnAChange) {
  testing::SignedInProfile profile;
  auto threads = std::make_shared<OwnedThreads>();
  auto state = new_computer_use_broker_state(threads);
  ASSERT_TRUE(init_computer_use_policy(*state));
  EXPECT_EQ(get_computer_use_policy(*state), R"({"version":1,"enabled":true})");
  int reloads = 0;
  auto reload = [&]() -> Task<Status> {
    ++reloads;
    co_return Status{};
  };
  EXPECT_EQ(*run_current_thread(set_computer_use_enabled(state, false, reload)), R"({"version":1,"enabled":false})");
  EXPECT_EQ(*read_file(profile.computer_use() / "policy.json"), "{\n  \"version\": 1,\n  \"enabled\": false\n}");
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(*run_current_thread(set_computer_use_enabled(state, false, reload)), R"({"version":1,"enabled":false})");
  EXPECT_EQ(reloads, 1) << "the same value again rewrites the file but reloads nothing";
  EXPECT_EQ(get_computer_use_policy(*state), R"({"version":1,"enabled":false})");

  // A policy file that cannot be replaced (a folder stands in its place) leaves the stored policy alone.
  fs::remove(profile.computer_use() / "policy.json");
  fs::create_directories(profile.computer_use() / "policy.json" / "x");
  EXPECT_FALSE(run_current_thread(set_computer_use_enabled(state, true, reload)));
  EXPECT_EQ(get_computer_use_policy(*state), R"({"version":1,"enabled":false})") << "a failed write changes nothing";
  EXPECT_EQ(reloads, 1);
}

// Agent turns ask once per turn: a missing file is looked for again every time, a present one is read
// again only when its modification time changed.
TEST(ComputerUsePolicyFile, TurnsReadThePolicyAgainOnlyWhenTheFileChanged) {
  testing::SignedInProfile profile;
  ComputerUsePolicyReader reader;
  const fs::path path = profile.computer_use() / "policy.json";
  EXPECT_TRUE(reader.enabled()) << "no folder yet";
  fs::create_directories(profile.computer_use());
  EXPECT_TRUE(reader.enabled()) << "no file";
  std::ofstream(path) << R"({"version": 1, "enabled": false})";
  EXPECT_FALSE(reader.enabled()) << "a file that appears is read at once";
  fs::remove(path);
  EXPECT_TRUE(reader.enabled()) << "a removed file counts as never switched off";

  std::ofstream(path) << "not a policy";
  const auto written = fs::last_write_time(path);
  EXPECT_FALSE(reader.enabled()) << "a malformed file switches computer use off";
  std::ofstream(path, std::ios::trunc) << R"({"version": 1, "enabled": true})";
  fs::last_write_time(path, written);
  EXPECT_FALSE(reader.enabled()) << "the same modification time answers from the last read";
  fs::last_write_time(path, written + std::chrono::seconds(1));
  EXPECT_TRUE(reader.enabled());
}

TEST(ComputerUsePolicyFile, StartUpPrunesCapturesOlderThanThirtyDays) {
  testing::SignedInProfile profile;
  const fs::path dir = profile.computer_use();
  const auto now = fs::file_time_type::clock::now();
  struct Entry {
    fs::path path;
    bool folder;
    std::chrono::hours age;
    bool kept;
  } entries[] = {{dir / "captures" / "old-session", true, 31 * 24h, false},
                 {dir / "captures" / "new-session", true, 29 * 24h, true},
                 {dir / "captures" / "old-file", false, 31 * 24h, true},
                 {dir / "old.jpg", false, 31 * 24h, false},
                 {dir / "OLD.JPG", false, 31 * 24h, true},
                 {dir / "new.jpg", false, 1h, true}};
  for (const Entry& e : entries) {
    fs::create_directories(e.folder ? e.path : e.path.parent_path());
    if (e.folder) {
      std::ofstream(e.path / "shot.jpg") << "x";
    } else {
      std::ofstream(e.path) << "x";
    }
    fs::last_write_time(e.path, now - e.age);
  }
  ComputerUseBrokerState state;
  ASSERT_TRUE(init_computer_use_policy(state));
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(e.path), e.kept) << e.path;
}

TEST(ComputerUsePolicyFile, ThePruneFollowsNoLinkOutOfTheProfile) {
  // The data folder, or the computer-use folder, made a link to the user's own pictures: what lies
  // there stays, however old.
  testing::SignedInProfile profile;
  const fs::path outside = profile.temp() / "pictures";
  const fs::path pictures = outside / "computer-use";
  const auto old = fs::file_time_type::clock::now() - 31 * 24h;
  for (const fs::path& file : {pictures / "holiday.jpg", pictures / "captures" / "album" / "beach.jpg"}) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    fs::last_write_time(file, old);
  }
  fs::last_write_time(pictures / "captures" / "album", old);
  const std::pair<fs::path, fs::path> links[] = {{profile.profile() / "data", outside},
                                                 {profile.computer_use(), pictures}};
  for (const auto& [link, target] : links) {
    fs::remove_all(profile.profile() / "data");
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(target, link);
    ComputerUseBrokerState state;
    (void)init_computer_use_policy(state);
    EXPECT_TRUE(fs::exists(pictures / "holiday.jpg")) << link;
    EXPECT_TRUE(fs::exists(pictures / "captures" / "album" / "beach.jpg")) << link;
  }
}

TEST(ComputerUsePolicyFile, CaptureFoldersAreOwnerOnly) {
  testing::SignedInProfile profile;
  auto folder = captures_session_dir("direct:42");
  ASSERT_TRUE(folder) << folder.error().what();
  EXPECT_EQ(folder->filename().string().size(), 32u);
  for (const fs::path& dir : {*folder, folder->parent_path(), profile.computer_use()}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_EQ(*captures_session_dir("direct:42"), *folder) << "one folder per session key";
}

TEST(ComputerUsePolicyFile, NoCaptureFolderIsMadeThroughALinkedDataFolder) {
  testing::SignedInProfile profile;
  const fs::path elsewhere = profile.temp() / "synced";
  fs::create_directories(elsewhere);
  fs::create_directories(profile.profile());
  fs::create_directory_symlink(elsewhere, profile.profile() / "data");
  auto folder = captures_session_dir("direct:42");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().what().ends_with(
      ": a folder on its path is a symbolic link, which is not followed; replace it with a real folder"))
      << folder.error().what();
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(DesktopOwnership, OneHolderAtATimeAndTheProbeSaysWhy) {
  testing::SignedInProfile profile;
  DesktopState free = probe_desktop_state(testing::usable_input_desktop);
  EXPECT_EQ(desktop_state_json(free).dump(), R"({"available":true,"idleSeconds":0,"busy":false,"reason":null})");
  EXPECT_TRUE(fs::exists(profile.data_root() / "cache" / "desktop.lock"));
  {
    auto held = acquire_desktop_lock();
    ASSERT_TRUE(held) << held.error().what();
    EXPECT_EQ(acquire_desktop_lock().error().what(), kDesktopBusyText) << "a second handle in the same process";
    DesktopState busy = probe_desktop_state(testing::usable_input_desktop);
    EXPECT_TRUE(busy.available);
    EXPECT_TRUE(busy.busy);
    EXPECT_EQ(check_desktop_ready(busy, false), std::string(kDesktopBusyText));

    DesktopState locked = probe_desktop_state([] { return platform::InputDesktop{false, 42}; });
    EXPECT_EQ(locked, (DesktopState{false, 42, true, std::string(kScreenUnavailableText)}));
    EXPECT_EQ(check_desktop_ready(locked, false), "Screen unavailable: " + std::string(kScreenUnavailableText));
  }
  EXPECT_TRUE(acquire_desktop_lock()) << "closing the handle frees the desktop";
  EXPECT_EQ(check_desktop_ready(DesktopState{true, 599, false, {}}, true),
            "Waiting until you are away from the computer");
  EXPECT_EQ(check_desktop_ready(DesktopState{true, 600, false, {}}, true), std::nullopt);
  EXPECT_EQ(check_desktop_ready(DesktopState{false, 600, false, {}}, false),
            "Screen unavailable: The desktop cannot be used");
}

// The screen is owned across processes: a holder in another process makes this one busy, and its death
// alone, with no clean-up of any kind, frees the desktop.
TEST(DesktopOwnership, AHolderInAnotherProcessExcludesUsUntilItIsKilled) {
  testing::SignedInProfile profile;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto held = acquire_desktop_lock();
    const char answer = held ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(answer, 'y');
  auto taken = acquire_desktop_lock();
  EXPECT_FALSE(taken);
  if (!taken) {
    EXPECT_EQ(taken.error().what(), kDesktopBusyText);
  }
  const DesktopState busy = probe_desktop_state(testing::usable_input_desktop);
  EXPECT_EQ(busy, (DesktopState{true, 0, true, std::string(kDesktopBusyText)}));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(acquire_desktop_lock()) << "the killed holder's lock went with its process";
}

// A lock that fails for any reason but another holder makes the screen unusable and says why, and it is
// not taken for a busy desktop; a locked screen gives its own reason whatever the lock did.
TEST(DesktopOwnership, ALockThatCannotBeTakenMakesTheScreenUnavailable) {
  testing::SignedInProfile profile;
  fs::create_directories(profile.data_root() / "cache" / "desktop.lock");
  auto taken = acquire_desktop_lock();
  ASSERT_FALSE(taken);
  // The system's text alone, the path of the user's folder left out.
  EXPECT_EQ(taken.error().what(), "Desktop ownership is unavailable: Is a directory");
  const DesktopState usable = probe_desktop_state([] { return platform::InputDesktop{true, 7}; });
  EXPECT_EQ(usable, (DesktopState{false, 7, false, taken.error().what()}));
  const DesktopState locked = probe_desktop_state([] { return platform::InputDesktop{false, 7}; });
  EXPECT_EQ(locked, (DesktopState{false, 7, false, std::string(kScreenUnavailableText)}));

  // A cache folder that cannot be made fails with the system's text and nothing before it.
  std::ofstream(profile.temp() / "plain-file") << "";
  test::ScopedEnv data("XDG_DATA_HOME", (profile.temp() / "plain-file").string());
  auto unmade = acquire_desktop_lock();
  ASSERT_FALSE(unmade);
  EXPECT_EQ(unmade.error().what(), "Not a directory");
  EXPECT_EQ(probe_desktop_state([] { return platform::InputDesktop{true, 7}; }),
            (DesktopState{false, 7, false, std::string("Not a directory")}));
}

TEST(SessionControlFiles, ActiveLocksStopFilesAndTheReplaySentinel) {
  testing::SignedInProfile profile;
  const fs::path ipc = profile.profile() / "cache" / "ipc";
  {
    auto held = acquire_session_lock(WorkflowSessionKind::replay);
    ASSERT_TRUE(held) << held.error().what();
    struct stat st {};
    ASSERT_EQ(::stat((ipc / "tavrin-replay-active.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = acquire_session_lock(WorkflowSessionKind::replay);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().what().starts_with("Cannot establish secure session Stop controls: "));
    EXPECT_TRUE(acquire_session_lock(WorkflowSessionKind::record)) << "the other mode has its own lock";
  }
  EXPECT_TRUE(acquire_session_lock(WorkflowSessionKind::replay));
  {
    // A lock file left without the owner's write right is given it back before it is opened, so the next
    // session of its mode still starts (as root the open would pass anyway; the rights show it).
    ASSERT_EQ(::chmod((ipc / "tavrin-replay-active.lock").c_str(), 0400), 0);
    auto reopened = acquire_session_lock(WorkflowSessionKind::replay);
    ASSERT_TRUE(reopened) << reopened.error().what();
    struct stat st {};
    ASSERT_EQ(::stat((ipc / "tavrin-replay-active.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  EXPECT_FALSE(take_session_stop_request(WorkflowSessionKind::record));
  ASSERT_TRUE(request_session_stop(WorkflowSessionKind::record));
  EXPECT_EQ(*read_file(ipc / "tavrin-record-stop"), "stop");
  EXPECT_TRUE(take_session_stop_request(WorkflowSessionKind::record));
  EXPECT_FALSE(fs::exists(ipc / "tavrin-record-stop")) << "a request is consumed once";
  ASSERT_TRUE(request_session_stop(WorkflowSessionKind::record));
  clear_session_stop_request(WorkflowSessionKind::record);
  EXPECT_FALSE(take_session_stop_request(WorkflowSessionKind::record));

  auto flags = std::make_shared<ReplayFlags>();
  {
    // Its thread is joined when it goes, before the profile's folders do.
    ASSERT_TRUE(request_session_stop(WorkflowSessionKind::record));
    auto sentinel = ReplayStopSentinel::start(std::make_shared<std::atomic<bool>>(false), flags, 5ms);
    ASSERT_TRUE(sentinel) << sentinel.error().what();
    ASSERT_TRUE(request_session_stop(WorkflowSessionKind::replay));
    for (int i = 0; i < 1000 && !flags->stop.load(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE((*sentinel)->requested());
    EXPECT_TRUE(flags->stop.load());
    EXPECT_FALSE(fs::exists(ipc / "tavrin-replay-stop"));
    EXPECT_TRUE(fs::exists(ipc / "tavrin-record-stop")) << "a recording's request is not the replay's";
  }

}

// A stop watcher whose thread cannot be started is a failure the replay session reports, not the end of
// the process: the child leaves no room for another thread's stack.
TEST(SessionControlFiles, AReplayStopWatcherWhoseThreadCannotStartIsAnError) {
  if (kThreadSanitized || kAddressSanitized) {
    GTEST_SKIP() << "the sanitizers' own mappings need the address space";
  }
  auto attempt = []() -> int {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    if (!(statm >> pages)) return 3;
    const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit room{used + (1u << 20), used + (1u << 20)};
    if (::setrlimit(RLIMIT_AS, &room) != 0) return 4;
    // Larger than any stack an ended thread left for reuse.
    pthread_attr_t large{};
    if (::pthread_attr_init(&large) != 0 || ::pthread_attr_setstacksize(&large, std::size_t{64} << 20) != 0 ||
        ::pthread_setattr_default_np(&large) != 0) {
      return 7;
    }
    auto sentinel = ReplayStopSentinel::start(std::make_shared<std::atomic<bool>>(true),
                                              std::make_shared<ReplayFlags>(), 5ms);
    if (sentinel) return 5;
    return sentinel.error().what() == "spawn replay stop-sentinel thread" ? 0 : 6;
  };
  EXPECT_EXIT(std::_Exit(attempt()), ::testing::ExitedWithCode(0), "");
}

Task<void> lease_until_stopped(fs::path ipc, bool* cancelled) {
  CancelToken token;
  auto lease = acquire_replay_lease(-7, token, co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
  EXPECT_TRUE(lease) << lease.error().what();
  if (!lease) co_return;
  EXPECT_EQ(*read_file(ipc / "automation-replay.run"), "-7");
  EXPECT_FALSE(fs::exists(ipc / "automation-replay--7.stop")) << "an old request cannot stop the new run";
  EXPECT_FALSE(token.cancelled());
  auto busy = acquire_replay_lease(8, CancelToken{}, co_await boost::asio::this_coro::executor);
  EXPECT_EQ(busy.error().what(), kDesktopBusyText) << "one tool-started replay per account";
  std::ofstream(ipc / "automation-replay--7.stop") << "stop";
  co_await test::co_eventually([&] { return token.cancelled(); }, "the stop file to cancel the lease");
  *cancelled = token.cancelled();
  release_replay_lease(*lease);
  EXPECT_FALSE(fs::exists(ipc / "automation-replay--7.stop")) << "releasing deletes the run's stop file";
}

TEST(SessionControlFiles, AReplayLeaseIsCancelledByItsRunsStopFile) {
  testing::SignedInProfile profile;
  const fs::path ipc = profile.profile() / "cache" / "ipc";
  fs::create_directories(ipc);
  std::ofstream(ipc / "automation-replay--7.stop") << "old";
  bool cancelled = false;
  run_current_thread(lease_until_stopped(ipc, &cancelled));
  EXPECT_TRUE(cancelled) << "an old stop file is cleared first, the new one cancels the run";
  EXPECT_EQ(*read_file(ipc / "automation-replay.run"), "-7") << "the run file stays";
  platform::UniqueFd fd(::open((ipc / "automation-replay.lock").c_str(), O_RDWR));
  EXPECT_TRUE(*platform::try_lock_exclusive(fd.get())) << "the lock is free again";
}

// A lease given up ends its watcher at the next look even though no stop came: a stop file written after
// that finds nobody to cancel. The run returns only once the watcher has ended.
Task<void> lease_released_without_a_stop(fs::path ipc, CancelToken token) {
  auto lease = acquire_replay_lease(9, token, co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
  EXPECT_TRUE(lease) << lease.error().what();
  if (!lease) co_return;
  release_replay_lease(*lease);
  std::ofstream(ipc / "automation-replay-9.stop") << "stop";
}

TEST(SessionControlFiles, AReleasedReplayLeaseEndsItsWatcherWithoutCancelling) {
  testing::SignedInProfile profile;
  const fs::path ipc = profile.profile() / "cache" / "ipc";
  fs::create_directories(ipc);
  CancelToken token;
  run_current_thread(lease_released_without_a_stop(ipc, token));
  EXPECT_FALSE(token.cancelled()) << "a stop after the release is no request of that lease";
  EXPECT_TRUE(fs::exists(ipc / "automation-replay-9.stop")) << "the watcher never removes a stop file";
}

class WorkflowSaving : public ::testing::Test {
 protected:
  fs::path data(const std::string& name) { return profile_.profile() / "skills" / name / ".tavrin"; }
  void store(const std::string& name) { ASSERT_TRUE(store_workflow_files(name, json{{"name", name}}, "steps")); }

  testing::SignedInProfile profile_;
};

TEST_F(WorkflowSaving, WritesBothFilesAndPicksTheFirstFreeName) {
  ASSERT_TRUE(store_workflow_files("Send", json{{"steps", json::array({1})}}, "1. Open\n2. Send"));
  EXPECT_EQ(*read_file(data("Send") / "workflow.json"), "{\n  \"steps\": [\n    1\n  ]\n}");
  const std::string steps = *read_file(data("Send") / "steps.txt");
  EXPECT_TRUE(steps.starts_with("Workflow: Send\nRecorded at ")) << steps;
  EXPECT_TRUE(steps.ends_with("\n\n1. Open\n2. Send")) << steps;
  EXPECT_EQ(steps.size(), std::string("Workflow: Send\nRecorded at 2026-01-01 00:00:00\n\n1. Open\n2. Send").size());
  EXPECT_FALSE(fs::exists(data("Send") / "workflow.json.tmp"));

  EXPECT_EQ(unique_workflow_name("Free"), "Free");
  store("Send-2");
  EXPECT_EQ(unique_workflow_name("Send"), "Send-3");
  EXPECT_EQ(computer_use_error_text(save_workflow("bad/name", json::object()).error()).substr(0, 35),
            "agent error: invalid workflow name ");
  EXPECT_EQ(*save_workflow("Solo", json::object()), data("Solo") / "workflow.json");
  EXPECT_EQ(*write_workflow_steps_text("Solo", "x"), data("Solo") / "steps.txt");
}

TEST_F(WorkflowSaving, ASaveWaitsForTheOneInProgressInsteadOfTearingIt) {
  store("Busy");
  // Another writer, half-way through its rewrite, holding the workflow's folder as every writer does.
  test::HeldFolderTurn held(data("Busy"));
  ASSERT_TRUE(held.held());
  const std::string theirs = json{{"name", "theirs"}, {"pad", std::string(64, 'x')}}.dump(2);
  platform::UniqueFd temp(::open((data("Busy") / "workflow.json.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(temp);
  const std::size_t half = theirs.size() / 2;
  ASSERT_EQ(::write(temp.get(), theirs.data(), half), static_cast<ssize_t>(half));

  std::atomic<bool> done = false;
  Result<fs::path> ours = fail("not run");
  std::thread second([&] {
    ours = save_workflow("Busy", json{{"name", "ours"}});
    done = true;
  });
  EXPECT_TRUE(test::eventually([&] { return done.load() || held.waited_for(); }));
  ASSERT_EQ(::write(temp.get(), theirs.data() + half, theirs.size() - half), static_cast<ssize_t>(theirs.size() - half));
  temp.reset();
  (void)::rename((data("Busy") / "workflow.json.tmp").c_str(), (data("Busy") / "workflow.json").c_str());
  held.release();
  second.join();

  ASSERT_TRUE(ours) << ours.error().what();
  const std::string whole = json{{"name", "ours"}}.dump(2);
  EXPECT_EQ(*read_file(data("Busy") / "workflow.json"), whole) << "the later save, whole";
  EXPECT_FALSE(fs::exists(data("Busy") / "workflow.json.tmp"));
}

TEST_F(WorkflowSaving, AFailedSaveKeepsTheStoredWorkflowAndRemovesOnlyItsOwnFolder) {
  store("Kept");
  const std::string before = *read_file(data("Kept") / "workflow.json");
  // steps.txt.tmp cannot be written: a folder stands in its place.
  fs::create_directories(data("Kept") / "steps.txt.tmp");
  auto failed = store_workflow_files("Kept", json{{"name", "new"}}, "new steps");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(computer_use_error_text(failed.error()).starts_with("io error: ")) << failed.error().what();
  EXPECT_EQ(*read_file(data("Kept") / "workflow.json"), before) << "the stored workflow is untouched";
  EXPECT_FALSE(fs::exists(data("Kept") / "workflow.json.tmp"));
  fs::remove(data("Kept") / "steps.txt.tmp");

  const nlohmann::json not_utf8 = std::string("\xff");
  EXPECT_TRUE(
      computer_use_error_text(store_workflow_files("Fresh", not_utf8, "s").error()).starts_with("json error: "));
  EXPECT_FALSE(fs::exists(profile_.profile() / "skills" / "Fresh")) << "nothing is made before the JSON is ready";
}

// workflow.json is renamed into place before steps.txt: when steps.txt then cannot be replaced (a folder
// stands in its place), the stored workflow.json comes back, or the new one goes when there was none.
TEST_F(WorkflowSaving, AStepsFileThatCannotBeReplacedLeavesTheStoredWorkflowAsItWas) {
  for (const bool had_json : {true, false}) {
    SCOPED_TRACE(had_json ? "with workflow.json" : "steps only");
    const std::string name = had_json ? "Both" : "StepsOnly";
    store(name);
    const std::string before = *read_file(data(name) / "workflow.json");
    if (!had_json) fs::remove(data(name) / "workflow.json");
    fs::remove(data(name) / "steps.txt");
    fs::create_directories(data(name) / "steps.txt" / "inside");

    auto failed = store_workflow_files(name, json{{"name", "new"}}, "new steps");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(computer_use_error_text(failed.error()).starts_with("io error: ")) << failed.error().what();
    if (had_json) {
      EXPECT_EQ(*read_file(data(name) / "workflow.json"), before) << "the stored workflow.json is back";
    } else {
      EXPECT_FALSE(fs::exists(data(name) / "workflow.json")) << "no new workflow.json beside the old steps";
    }
    EXPECT_TRUE(fs::is_directory(data(name) / "steps.txt" / "inside"));
    EXPECT_FALSE(fs::exists(data(name) / "workflow.json.tmp"));
    EXPECT_FALSE(fs::exists(data(name) / "steps.txt.tmp"));
  }
}

// steps.txt is rewritten in place, so no other file ever lies in the folder for a crash to leave there.
TEST_F(WorkflowSaving, StepsTextIsReplacedWholeAndLeavesNoOtherFile) {
  store("Edited");
  ASSERT_TRUE(write_workflow_steps_text("Edited", "1. Open again"));
  EXPECT_TRUE(read_file(data("Edited") / "steps.txt")->ends_with("\n\n1. Open again"));
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(data("Edited"))) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"steps.txt", "workflow.json"}));

  // A temporary a crash left is the one the next rewrite takes.
  { std::ofstream(data("Edited") / "steps.txt.tmp") << "half a list"; }
  ASSERT_TRUE(write_workflow_steps_text("Edited", "1. Open once more"));
  EXPECT_TRUE(read_file(data("Edited") / "steps.txt")->ends_with("\n\n1. Open once more"));
  EXPECT_EQ(names(), (std::vector<std::string>{"steps.txt", "workflow.json"}));

  // Only a regular file is written: a FIFO in the temporary's place is refused at once, not waited on, and
  // the stored list stays.
  ASSERT_EQ(::mkfifo((data("Edited") / "steps.txt.tmp").c_str(), 0600), 0);
  auto refused = write_workflow_steps_text("Edited", "1. Never");
  ASSERT_FALSE(refused);
  EXPECT_EQ(computer_use_error_text(refused.error()),
            "io error: " + (data("Edited") / "steps.txt.tmp").string() + " is not a regular file");
  EXPECT_TRUE(read_file(data("Edited") / "steps.txt")->ends_with("\n\n1. Open once more"));
}

TEST_F(WorkflowSaving, TheRecordRunFreesTheScreenBeforeSynthesisAndNeverReplacesAnUnnamedWorkflow) {
  std::vector<std::string> progress;
  bool stopped = false;
  bool screen_free_during_synthesis = false;
  std::string suggested = "Report";
  RecordSessionParts parts;
  parts.stop_recorder = [&]() -> Task<void> {
    stopped = true;
    co_return;
  };
  parts.take_actions = [] {
    RecordedAction click;
    click.action_type = "click";
    click.app = "gnome-calculator";
    return std::vector<RecordedAction>{click};
  };
  parts.synthesize = [&](std::vector<RecordedAction> actions, std::string context, HarnessAgentState seed,
                         ProgressSink) -> Task<Result<SynthesizedWorkflow>> {
    EXPECT_EQ(seed.transcript.messages.size(), 1u) << "each run synthesises from a fresh seed";
    screen_free_during_synthesis = acquire_desktop_lock().has_value();
    json types = json::array();
    for (const RecordedAction& action : actions) types.push_back(action.action_type);
    co_return SynthesizedWorkflow{suggested, "steps of " + context, json{{"actions", types}}};
  };
  auto sink = [&](const std::string& line) { progress.push_back(line); };
  auto run = [&](std::optional<std::string> name) {
    auto held = acquire_desktop_lock();
    return run_current_thread(finish_recorded_workflow(held ? std::optional(std::move(*held)) : std::nullopt, parts,
                                                       std::move(name), "ctx", sink));
  };
  EXPECT_EQ(*run(std::nullopt), "Report");
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(screen_free_during_synthesis);
  EXPECT_EQ(progress, (std::vector<std::string>{"Synthesizing workflow…",
                                                "synthesis path: agentic (one-shot is the per-segment fallback)"}));
  EXPECT_EQ(*run(std::nullopt), "Report-2");
  EXPECT_EQ(*run(std::string("Report")), "Report") << "a given name replaces its workflow";

  for (int n = 3; n <= 999; ++n) {
    fs::create_directories(data("Report-" + std::to_string(n)));
    std::ofstream(data("Report-" + std::to_string(n)) / "steps.txt") << "taken";
  }
  const std::string stored = *read_file(data("Report") / "workflow.json");
  EXPECT_EQ(computer_use_error_text(run(std::nullopt).error()), "agent error: no free workflow name for Report");
  EXPECT_EQ(*read_file(data("Report") / "workflow.json"), stored);

  parts.synthesize = [](std::vector<RecordedAction>, std::string, HarnessAgentState, ProgressSink)
      -> Task<Result<SynthesizedWorkflow>> { co_return fail(agent_failure("no steps")); };
  EXPECT_EQ(computer_use_error_text(run(std::nullopt).error()), "agent error: no steps");
}

TEST_F(WorkflowSaving, ASuggestedNameTheLibraryRefusesIsSavedUnderItsSlug) {
  std::string suggested;
  RecordSessionParts parts;
  parts.take_actions = [] { return std::vector<RecordedAction>{}; };
  parts.synthesize = [&](std::vector<RecordedAction>, std::string, HarnessAgentState,
                         ProgressSink) -> Task<Result<SynthesizedWorkflow>> {
    co_return SynthesizedWorkflow{suggested, "1. Open", json{{"name", suggested}}};
  };
  auto run = [&](std::string name) {
    suggested = std::move(name);
    return run_current_thread(finish_recorded_workflow(std::nullopt, parts, std::nullopt, "", nullptr));
  };
  struct Case {
    std::string suggested, saved;
  } cases[] = {
      {"Fill the invoice form", "fill-the-invoice-form"},
      {"Fill the invoice form", "fill-the-invoice-form-2"},
      {"microsoft excel-workflow", "microsoft-excel-workflow"},
      {"R\xc3\xa9sum\xc3\xa9 \xe2\x80\x94 send", "r-sum-send"},
      {"", "workflow"},
      {"Keep_this.one", "Keep_this.one"},
      {std::string(30, 'a') + " " + std::string(40, 'b'), std::string(30, 'a') + "-" + std::string(29, 'b')},
      // A name of the library's full length is kept while free; once taken, it is cut so a number fits.
      {std::string(64, 'c'), std::string(64, 'c')},
      {std::string(64, 'c'), std::string(60, 'c')},
      {std::string(64, 'c'), std::string(60, 'c') + "-2"},
  };
  for (const Case& c : cases) {
    auto saved = run(c.suggested);
    ASSERT_TRUE(saved) << c.suggested << ": " << saved.error().what();
    EXPECT_EQ(*saved, c.saved);
    EXPECT_EQ(json::parse(*read_file(data(c.saved) / "workflow.json"))["name"], c.saved);
  }
  EXPECT_EQ(*run(std::string(30, 'a') + " " + std::string(40, 'b')), std::string(30, 'a') + "-" + std::string(29, 'b') + "-2")
      << "a number still fits after the cut slug";
}

}  // namespace
}  // namespace tavrin::cua
