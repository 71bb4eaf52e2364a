// The to-do extraction in the desktop program itself, over tavrin-bridge: a signed-in profile without
// a Google connection runs nothing and says nothing.
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "e2e/desktop_program.hpp"
#include "platform/process.hpp"
#include "support/stored_session.hpp"

namespace tavrin::e2e {
namespace radar_extraction_e2e {

namespace fs = std::filesystem;
using nlohmann::json;

class RadarExtractionDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = make_private_root("radar-extraction-e2e");
    ASSERT_TRUE(root) << root.error().what();
    root_ = *root;
    ASSERT_NO_FATAL_FAILURE(test::sign_in_saved_account(root_, "u1"));
    auto child = start_desktop_program(root_, desktop_environment(root_, std::nullopt), root_ / "desktop.err");
    ASSERT_TRUE(child) << child.error().what();
    desktop_.emplace(std::move(*child));
  }
  void TearDown() override {
    quit_desktop_program(root_, desktop_, std::chrono::seconds(20));
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  fs::path root_;
  std::optional<platform::ChildProcess> desktop_;
};

TEST_F(RadarExtractionDesktop, WithoutGoogleExtractNowAnswersZerosAndEmitsNothing) {
  auto events = listen_to_program_events(root_);
  ASSERT_TRUE(events) << events.error().what();
  json answer = bridge_answer(root_, {"radar_todos_extract_now"});
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_EQ(answer["result"].dump(),
            R"({"added":0,"error":null,"expired":0,"failed":0,"fulfilledExpired":0,"pending":0,"processed":0,)"
            R"("skipped":0,"updated":0})");
  quit_desktop_program(root_, desktop_, std::chrono::seconds(20));
  (void)events->wait();
  const std::string heard = read_file(root_ / "events.log").value_or("");
  EXPECT_EQ(heard.find("radar:todos-changed"), std::string::npos) << heard;
}

}  // namespace radar_extraction_e2e
}  // namespace tavrin::e2e
