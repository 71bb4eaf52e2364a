// Private HOME and XDG folders for one test, with the places the account code reads named.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/scoped_env.hpp"

namespace tavrin::accounts::testing {

class AccountFolders {
  test::TempDir temp_{"tavrin-accounts"};  // first: the variables below point into it

 public:
  AccountFolders()
      : home_env_("HOME", (temp_ / "home").string()),
        data_env_("XDG_DATA_HOME", (temp_ / "data").string()),
        config_env_("XDG_CONFIG_HOME", (temp_ / "config").string()) {
    std::filesystem::create_directories(temp_ / "home");
  }

  std::filesystem::path root() const { return temp_ / "data" / "Tavrin"; }
  std::filesystem::path home_product() const { return temp_ / "home" / ".tavrin"; }
  std::filesystem::path profile(const std::string& id) const { return root() / "profiles" / id; }
  const std::filesystem::path& temp() const { return temp_.path(); }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned mode(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

 private:
  test::ScopedEnv home_env_;
  test::ScopedEnv data_env_;
  test::ScopedEnv config_env_;
};

}  // namespace tavrin::accounts::testing
