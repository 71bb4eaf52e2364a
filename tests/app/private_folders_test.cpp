// The folders the program makes for the account's own data, on the way to a file it writes: each one is
// owner-only from the start, whatever the process umask lets through.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/timeline_deletion.hpp"
#include "app_test_support.hpp"
#include "codex/config.hpp"
#include "memory/infra/embedding_config.hpp"
#include "memory/vault/jobs/recap.hpp"
#include "models/asr/config.hpp"
#include "models/chat_models.hpp"
#include "models/routing/local_chat.hpp"
#include "models/routing/strategy.hpp"
#include "web/web_cache.hpp"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;
using shell_testing::Folders;

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<unsigned>(st.st_mode & 07777);
}

struct Maker {
  std::string name;
  std::function<void()> make;
  // Below the profile folder, which each case finds missing and which must come out owner-only too, as must
  // the folders above it.
  std::vector<fs::path> made;
};

TEST(PrivateFolders, FoldersMadeForTheAccountAreOwnerOnlyUnderAPermissiveUmask) {
  shell_testing::sign_in_test_account();
  const std::vector<Maker> makers = {
      {"embedding settings", [] { ASSERT_TRUE(memory::save_embedding_config({"mine", "my-model", 3})); }, {}},
      {"agent home",
       [] {
         auto home = codex::managed_codex_home();
         ASSERT_TRUE(home) << home.error().what();
         ASSERT_TRUE(codex::ensure_home_dirs(home->home));
       },
       {"codex", "codex/bin", "codex/skills"}},
      {"Time machine deletion request", [] { ASSERT_TRUE(request_timeline_deletion()); }, {"timeline"}},
      {"speech settings", [] { ASSERT_TRUE(models::asr::save_asr_config({.enabled = true})); }, {}},
      {"local chat switch", [] { ASSERT_TRUE(models::routing::save_local_chat_config(true)); }, {}},
      {"strategies", [] { ASSERT_TRUE(models::routing::save_strategies({})); }, {}},
      {"chat model choice", [] { ASSERT_TRUE(models::save_active_chat_model(models::active_chat_model().id)); }, {}},
      {"Time machine recap settings",
       [] { ASSERT_TRUE(memory::vault::jobs::update_timeline_recap_mode(memory::vault::jobs::TimelineRecapMode::off, std::nullopt)); },
       {"data"}},
      {"web cache", [] { ASSERT_TRUE(web::save_to_web_cache("page", "txt")); }, {"cache", "cache/web"}},
  };
  const ScopedUmask open_mask(0002);
  for (const Maker& maker : makers) {
    SCOPED_TRACE(maker.name);
    Folders folders;
    ASSERT_FALSE(fs::exists(folders.profile()));
    ASSERT_NO_FATAL_FAILURE(maker.make());
    for (const fs::path& on_the_way : {folders.data_root(), folders.data_root() / "profiles", folders.profile()}) {
      EXPECT_EQ(mode_of(on_the_way), 0700u) << on_the_way;
    }
    for (const fs::path& relative : maker.made) {
      EXPECT_EQ(mode_of(folders.profile() / relative), 0700u) << relative;
    }
  }
}

}  // namespace
}  // namespace tavrin::app
