// The Time machine's data folder shown in the file manager from the running program: the folder is made
// when it is not there yet, then handed to the system's opener.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/desktop_program.hpp"

namespace tavrin::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TimeMachineDataFolder : public SignedInDesktopTest {
 protected:
  // The file manager is not started: the opener hands the folder to a program that does nothing.
  TimeMachineDataFolder() : SignedInDesktopTest("time-machine-folder-e2e", {{"TAVRIN_OPENER", "/bin/true"}}) {}
};

TEST_F(TimeMachineDataFolder, IsMadeThenOpened) {
  const fs::path data = profile() / "timeline" / "data";
  std::error_code ec;
  fs::remove_all(data, ec);
  const json answer = bridge({"open_timeline_data_folder"});
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_TRUE(answer["result"].is_null()) << answer.dump();
  EXPECT_TRUE(fs::is_directory(data));
  const json opened = bridge({"--ui", "inspect"}).value("result", json()).value("opened", json::array());
  EXPECT_NE(std::find(opened.begin(), opened.end(), json(data.string())), opened.end()) << opened.dump();
}

}  // namespace
}  // namespace tavrin::e2e
