// A fresh app data folder, a loopback download host the installer trusts, short timings, an application
// whose install events are recorded, and every process-wide installer setting put back afterwards.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "fakes/fake_download_host.hpp"
#include "models/install/download.hpp"
#include "models/install/install_state.hpp"
#include "models/install/prerequisites.hpp"
#include "models/install/progress.hpp"
#include "models/install/sources.hpp"
#include "platform/framework/app.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::models::install::testing {

namespace fw = platform::framework;

inline InstallTimings fast_timings() {
  InstallTimings timings;
  timings.tick = std::chrono::milliseconds(20);
  timings.progress_interval = std::chrono::milliseconds(500);
  timings.connect_timeout = std::chrono::milliseconds(2000);
  timings.replace_retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  timings.rename_retry_delays = {std::chrono::milliseconds(0), std::chrono::milliseconds(1)};
  timings.validation_timeout = std::chrono::milliseconds(5000);
  return timings;
}

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
};

class InstallFixture : public ::testing::Test {
 protected:
  InstallFixture() : data_home_("XDG_DATA_HOME", dir_.path().string()) {
    runtime_.start(2);
    fw::AppBuilder builder(fw::AppConfig{});
    builder.bridge(false).executor(runtime_.executor());
    builder.manage(std::make_shared<RuntimeUpdateRecord>());
    // No system library is found unless a test puts one in a folder of its own.
    builder.manage(settings_);
    builder.manage(installs_);
    auto built = std::move(builder).build();
    EXPECT_TRUE(built) << built.error().what();
    app_.emplace(std::move(*built));
    handle_ = app_->handle();
    for (auto name : {kModelInstallProgressEvent, kInstallProgressEvent, kLocalRuntimeUpdateEvent}) {
      handle_.listen(std::string(name), [this, name](const nlohmann::json& payload) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), payload});
      });
    }
  }
  std::filesystem::path root() const { return dir_.path() / "Tavrin"; }
  const fw::AppHandle& app() const { return handle_; }
  // What the app's installs run with; a test changes it before it starts one.
  InstallSettings& settings() { return *settings_; }
  // The app's install state: its lock, cancel flag and local server control.
  InstallState& installs() { return *installs_; }
  test::FakeDownloadHost& host() { return host_; }

  std::vector<RecordedEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<nlohmann::json> events_named(std::string_view name) {
    std::vector<nlohmann::json> out;
    for (auto& event : events()) {
      if (event.name == name) out.push_back(event.payload);
    }
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  template <class T>
  T run(Task<T> task) {
    return run_current_thread(std::move(task));
  }

 private:
  test::TempDir dir_;
  test::ScopedEnv data_home_;
  test::FakeDownloadHost host_;
  std::shared_ptr<InstallSettings> settings_ = std::make_shared<InstallSettings>(
      InstallSettings{.timings = fast_timings(), .extra_ca_pem = host_.certificate_pem(), .library_folders = {}});
  std::shared_ptr<InstallState> installs_ = std::make_shared<InstallState>();
  Runtime runtime_;  // the application's executor: started once the folder is set, ended before it goes back
  std::optional<fw::Application> app_;
  fw::AppHandle handle_{nullptr};
  std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// Writes a test file (folders made as needed) with the given mode.
inline void write_test_file(const std::filesystem::path& path, const std::string& contents, unsigned mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
  ::chmod(path.c_str(), mode);
}

// Every file below `folder` whose name holds ".part-" (a download's temporary file).
inline std::vector<std::filesystem::path> partial_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(".part-") != std::string::npos) found.push_back(it->path());
  }
  return found;
}

}  // namespace tavrin::models::install::testing
