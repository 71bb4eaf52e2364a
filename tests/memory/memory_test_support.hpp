// A private world for memory tests: the XDG data and config folders point into a temporary folder, the
// process is signed in as kMemoryTestAccount, and the memory root is that account's.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "database/storage/device_file_key.hpp"
#include "platform/account_context.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::memory::testing {

inline constexpr const char* kMemoryTestAccount = "memory-test";

class MemoryWorld : public ::testing::Test {
 protected:
  MemoryWorld()
      : data_env_("XDG_DATA_HOME", (temp_.path() / "data").string()),
        config_env_("XDG_CONFIG_HOME", (temp_.path() / "config").string()) {
    static std::once_flag signed_in;
    std::call_once(signed_in, [] { (void)platform::set_account_context(kMemoryTestAccount); });
  }

  std::filesystem::path memory_root() const {
    return temp_.path() / "data" / "Tavrin" / "profiles" / kMemoryTestAccount / "memory";
  }
  const std::filesystem::path& temp() const { return temp_.path(); }
  // The test's own runtime, started on first use: once the folders are set, and stopped (its threads
  // joined) before they are restored.
  Executor executor() {
    runtime_.start(2);
    return runtime_.executor();
  }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

 private:
  test::TempDir temp_{"tavrin-memory"};  // before the variables that point into it
  test::ScopedEnv data_env_;
  test::ScopedEnv config_env_;
  Runtime runtime_;
};

}  // namespace tavrin::memory::testing
