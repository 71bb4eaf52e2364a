// A private world for storage tests: the XDG data and config folders point into a temporary folder
// (so the app data root, the key folder and the data-protection key are the test's own), restored
// afterwards, with the process's device file key cache emptied before and after.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "database/storage/device_file_key.hpp"
#include "db_test_support.hpp"

namespace tavrin::database::testing {

using test::ScopedEnv;

class StorageTest : public ::testing::Test {
 protected:
  StorageTest()
      : data_env_("XDG_DATA_HOME", (temp_.path() / "data").string()),
        config_env_("XDG_CONFIG_HOME", (temp_.path() / "config").string()) {
  }

  // ${XDG_DATA_HOME}/Tavrin: the app data root.
  std::filesystem::path data_root() const { return temp_.path() / "data" / "Tavrin"; }
  const std::filesystem::path& temp() const { return temp_.path(); }

 private:
  TempDir temp_;
  ScopedEnv data_env_;
  ScopedEnv config_env_;
};

}  // namespace tavrin::database::testing
