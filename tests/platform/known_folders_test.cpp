#include "platform/known_folders.hpp"

#include <sys/stat.h>

#include "platform_test_util.hpp"

namespace tavrin::platform {
namespace {

using platform_test::ScopedHome;

TEST(KnownFolders, FollowTheXdgVariables) {
  ScopedHome home;
  EXPECT_EQ(*app_data_root(), home.root() / "data" / "Tavrin");
  EXPECT_EQ(*app_config_dir(), home.root() / "config" / "com.tavrin.desktop");
  EXPECT_EQ(*home_dir(), home.root() / "home");
  EXPECT_EQ(*runtime_dir(), home.root() / "run" / "Tavrin");
}

TEST(KnownFolders, UnsetOrRelativeVariablesFallBackToHome) {
  ScopedHome home;
  home.set("XDG_DATA_HOME", std::nullopt);
  home.set("XDG_CONFIG_HOME", "relative/config");
  home.set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(*app_data_root(), home.root() / "home" / ".local" / "share" / "Tavrin");
  EXPECT_EQ(*app_config_dir(), home.root() / "home" / ".config" / "com.tavrin.desktop");
  EXPECT_EQ(*runtime_dir(), home.root() / "home" / ".local" / "share" / "Tavrin" / "runtime");
}

TEST(KnownFolders, RuntimeFolderIsCreatedOwnerOnlyAndALinkIsRefused) {
  ScopedHome home;
  auto dir = ensure_runtime_dir();
  ASSERT_TRUE(dir) << dir.error().what();
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::filesystem::remove(*dir);
  std::filesystem::create_directory(home.root() / "elsewhere");
  std::filesystem::create_directory_symlink(home.root() / "elsewhere", *dir);
  EXPECT_FALSE(ensure_runtime_dir());
}

}  // namespace
}  // namespace tavrin::platform
