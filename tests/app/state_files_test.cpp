// Every small file the program keeps for itself, with something else in its place: a FIFO (which would
// hang a blocking read until a writer came), a symbolic link to a valid file (which must not be taken for
// the program's own), a folder, and a sparse 1 GB file. Each reader refuses at once and goes on as it does
// without the file.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/ui_locale.hpp"
#include "analytics/analytics.hpp"
#include "app/capture_pause.hpp"
#include "app/window_zoom.hpp"
#include "app_test_support.hpp"
#include "core/files.hpp"
#include "database/encrypted/key_files.hpp"
#include "database/storage/device_file_key.hpp"
#include "memory/infra/embedding_config.hpp"
#include "models/asr/config.hpp"
#include "models/chat_models.hpp"
#include "models/manifest.hpp"
#include "models/routing/local_chat.hpp"
#include "models/routing/strategy.hpp"
#include "platform/framework/bridge.hpp"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;
using shell_testing::Folders;

// A refusal the reader passes on reads as "refused"; anything else as its own text.
std::string refusal_or(const Error& error) {
  const std::string text = error.what();
  // Some readers name the path once and give the system's reason after it ("read P: Is a directory").
  const bool refused = text.find("is not a regular file") != std::string::npos ||
                       text.find("is larger than the limit") != std::string::npos ||
                       text.ends_with(": not a regular file") || text.ends_with(": Is a directory");
  return refused ? "refused" : text;
}

struct StateFile {
  std::string name;
  std::function<fs::path()> path;
  // Writes a valid file, through the owner's own writer where there is one.
  std::function<void(const fs::path&)> write_valid;
  // What the program makes of whatever is at the path.
  std::function<std::string()> observe;
  std::string valid;    // seen with the valid file in place
  std::string refused;  // seen with anything else there
};

std::vector<StateFile> state_files(const Folders& folders) {
  auto put = [](std::string text) {
    return [text](const fs::path& path) { ASSERT_TRUE(atomic_write_file(path, std::string_view(text))); };
  };
  return {
      {"window-zoom.json", [&] { return folders.config_dir() / "window-zoom.json"; }, put(R"({"percent":290})"),
       [&] { return std::to_string(read_saved_zoom(folders.config_dir() / "window-zoom.json")); }, "290", "100"},
      {"analytics.json", [] { return analytics::analytics_state_path(); },
       [](const fs::path& path) {
         analytics::PersistedAnalytics record = analytics::new_persisted_analytics();
         record.device_id = "device-of-the-file";
         ASSERT_TRUE(analytics::save_analytics_state(path, record));
       },
       [] {
         return analytics::load_analytics_state(analytics::analytics_state_path()).device_id == "device-of-the-file"
                    ? "read"
                    : "new record";
       },
       "read", "new record"},
      // Saving each preset, as the interface does, also confirms any fallback an earlier plant caused.
      {"strategies.json", [] { return *models::routing::strategies_path(); },
       [](const fs::path&) {
         for (const auto& preset : models::routing::builtin_strategies()) {
           ASSERT_TRUE(models::routing::upsert_strategy_entry(preset));
         }
       },
       [] {
         const auto kind = models::routing::load_strategies().notice.kind;
         return kind == models::routing::StrategyNotice::Kind::config_fallback ? "fallback" : "read";
       },
       "read", "fallback"},
      {"timeline-pause.json", [] { return *capture_pause_state_path(); },
       [](const fs::path&) {
         CapturePauseCell cell;
         (void)cell.set(true, std::nullopt, true);
       },
       [] {
         CapturePauseCell cell;
         return cell.load().paused ? "paused" : "running";
       },
       "paused", "running"},
      {"ui-locale.json", [] { return *accounts::ui_locale_file_path(); }, put(R"({"effectiveLocale":"de","freshInstall":false})"),
       [] {
         accounts::UiLocale cell;
         cell.load();
         return cell.effective();
       },
       "de", "en"},
      {"model.txt", [&] { return folders.profile() / "model.txt"; },
       [](const fs::path&) { ASSERT_TRUE(models::save_active_chat_model(models::builtin_chat_models().back().id)); },
       [] { return models::active_chat_model_choice().fell_back ? "fell back" : "chosen"; }, "chosen", "fell back"},
      {"local-chat.json", [] { return *models::routing::local_chat_config_path(); },
       [](const fs::path&) { ASSERT_TRUE(models::routing::save_local_chat_config(true)); },
       [] {
         auto config = models::routing::read_local_chat_config();
         if (!config) return refusal_or(config.error());
         return std::string(config->enabled ? "on" : "off");
       },
       "on", "refused"},
      {"embedding.json", [&] { return folders.profile() / "embedding.json"; },
       [](const fs::path&) { ASSERT_TRUE(memory::save_embedding_config({"mine", "my-model", 3})); },
       [] {
         auto loaded = memory::load_embedding_config();
         return loaded.invalid ? std::string("invalid") : loaded.config.model_id;
       },
       "my-model", "invalid"},
      {"asr.json", [] { return *models::asr::asr_config_path(); },
       [](const fs::path&) { ASSERT_TRUE(models::asr::save_asr_config({.enabled = true})); },
       [] { return models::asr::load_asr_config().enabled ? "on" : "off"; }, "on", "off"},
      {"state.json", [] { return *models::manifest_path(); }, put(R"({"runtime_version":"3"})"),
       [] { return models::load_install_manifest().runtime_version.value_or("none"); }, "3", "none"},
      {"bridge file", [] { return *platform::framework::bridge_file_path(); }, put(R"({"port":9,"token":")" + std::string(64, 'a') + R"("})"),
       [] {
         auto info = platform::framework::read_bridge_file(*platform::framework::bridge_file_path());
         return info ? std::to_string(info->port) : refusal_or(info.error());
       },
       "9", "refused"},
      {"file-key-id", [&] { return folders.data_root() / "file-key-id"; },
       [](const fs::path&) {
         database::storage::DeviceFileKey keys;
         ASSERT_TRUE(keys.id());
       },
       [] {
         database::storage::DeviceFileKey keys;
         auto id = keys.id();
         return id ? std::string("read") : id.error().what();
       },
       "read", "Cannot read file key metadata"},
      {"app.sqlite.key", [&] { return folders.profile() / "data" / "app.sqlite.key"; },
       [&](const fs::path&) {
         database::storage::DeviceFileKey keys;
         auto key = database::encrypted::ensure_database_key(folders.profile() / "data" / "app.sqlite", keys);
         ASSERT_TRUE(key) << key.error().what();
       },
       [&] {
         database::storage::DeviceFileKey keys;
         auto key = database::encrypted::ensure_database_key(folders.profile() / "data" / "app.sqlite", keys);
         return key ? std::string("read") : refusal_or(key.error());
       },
       "read", "refused"},
  };
}

TEST(StateFiles, WhatIsNotASmallRegularFileIsRefusedAtOnce) {
  shell_testing::sign_in_test_account();
  Folders folders;
  struct Plant {
    std::string kind;
    std::function<void(const fs::path&)> put;
  };
  const std::vector<Plant> plants = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to a valid file",
       [](const fs::path& p) {
         fs::path target = p;
         target += ".elsewhere";
         fs::rename(p, target);
         fs::create_symlink(target, p);
       }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"sparse 1 GB file",
       [](const fs::path& p) {
         ASSERT_TRUE(atomic_write_file(p, std::string_view("{}")));
         fs::resize_file(p, std::uintmax_t{1} << 30);
       }},
  };
  for (const StateFile& file : state_files(folders)) {
    SCOPED_TRACE(file.name);
    const fs::path path = file.path();
    fs::create_directories(path.parent_path());
    for (const Plant& plant : plants) {
      SCOPED_TRACE(plant.kind);
      fs::remove_all(path);
      ASSERT_NO_FATAL_FAILURE(file.write_valid(path));
      EXPECT_EQ(file.observe(), file.valid);
      if (plant.kind != "link to a valid file") fs::remove_all(path);
      ASSERT_NO_FATAL_FAILURE(plant.put(path));
      // An identifier file too large to hold an identifier is replaced by a new one, as other text that is
      // no identifier is: the files sealed before carry their own.
      const bool replaced = file.name == "file-key-id" && plant.kind == "sparse 1 GB file";
      EXPECT_EQ(file.observe(), replaced ? file.valid : file.refused);
      if (replaced) {
        EXPECT_EQ(fs::file_size(path), 36u);
      }
    }
    fs::remove_all(path);
  }
}

}  // namespace
}  // namespace tavrin::app
