#include "app/commands/cua_permission.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin::app::commands {
namespace {

TEST(CuaPermission, KnownNamesAreGrantedUnderTheirIdsAndOthersRefused) {
  EXPECT_EQ(parse_cua_permission("apple-events")->dump(), R"({"id":"automation","granted":true,"needsSettings":false})");
  EXPECT_EQ((*parse_cua_permission("screen-recording"))["id"], "screenRecording");
  for (const char* name : {"Microphone", "input_monitoring", ""}) {
    EXPECT_EQ(parse_cua_permission(name).error().what(), "Unknown CUA permission: " + std::string(name));
  }
}

}  // namespace
}  // namespace tavrin::app::commands
