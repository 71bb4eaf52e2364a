#include "platform/framework/resources.hpp"

#include <gtest/gtest.h>

#include "platform/framework/harness.hpp"

namespace tavrin::platform::framework {
namespace {

struct Download {
  int bytes = 0;
};
struct Other {};

TEST(WindowResources, HoldObjectsByIdAndTypeUntilClosedOrTheWindowGoes) {
  AppBuilder builder(testing::main_window_config());
  builder.bridge(false);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built) << built.error().what();
  testing::RunningApp running(std::move(*built));
  const AppHandle& app = running.handle();
  WindowConfig second;
  second.label = "second";
  ASSERT_TRUE(app.create_window(second));

  auto table = *app.get_window("second")->resources();
  EXPECT_EQ(*app.get_window("second")->resources(), table) << "one table per window";
  EXPECT_NE(*app.get_window("main")->resources(), table);

  const std::uint32_t first = table->add(std::make_shared<Download>(Download{7}));
  ASSERT_TRUE(table->get<Download>(first));
  EXPECT_EQ(table->get<Download>(first)->bytes, 7);
  EXPECT_FALSE(table->get<Other>(first)) << "another type is not handed out";
  EXPECT_FALSE(table->get<Download>(first + 1));

  EXPECT_TRUE(table->close(first));
  EXPECT_FALSE(table->close(first));
  EXPECT_FALSE(table->get<Download>(first));
  EXPECT_NE(table->add(std::make_shared<Download>()), first) << "ids are not reused";

  ASSERT_TRUE(app.get_window("second")->destroy());
  ASSERT_TRUE(testing::eventually([&] { return !app.get_window("second"); }));
  EXPECT_FALSE(Window(app.core(), "second").resources()) << "the table goes with its window";
  ASSERT_TRUE(app.create_window(second));
  EXPECT_EQ((*app.get_window("second")->resources())->size(), 0u) << "a new window of that label starts empty";
}

}  // namespace
}  // namespace tavrin::platform::framework
