#include <gtest/gtest.h>

#include "cua/presentation/stop_overlay.hpp"

namespace tavrin::cua::presentation {
namespace {

// Two monitors side by side; the window and the pointer are plain numbers.
struct FakeHost : StopOverlayHost {
  HostMonitor left{1, {0, 0, 1920, 1040}};
  HostMonitor right{2, {1920, 0, 3840, 1040}};
  std::optional<HostMonitor> foreground = left;
  PixelPoint cursor;
  std::optional<PixelRect> rect;
  std::optional<std::string> create_error;
  std::vector<PixelPoint> moves;
  std::vector<PointerShape> pointers;
  bool captured = false;

  std::optional<HostMonitor> foreground_monitor() override { return foreground; }
  std::optional<HostMonitor> monitor_nearest(const PixelRect& r) override {
    return r.left + r.width() / 2 >= 1920 ? right : left;
  }
  PixelRect screen() override { return {0, 0, 1920, 1080}; }
  PixelPoint cursor_position() override { return cursor; }
  PixelPoint drag_threshold() override { return {4, 4}; }
  Status create_window(PixelRect r, const std::vector<std::uint32_t>& argb) override {
    if (create_error) return fail(*create_error);
    EXPECT_EQ(argb.size(), static_cast<std::size_t>(kStopOverlayWidth * kStopOverlayHeight));
    rect = r;
    return {};
  }
  void move_window(PixelPoint p) override {
    moves.push_back(p);
    rect = PixelRect{p.x, p.y, p.x + kStopOverlayWidth, p.y + kStopOverlayHeight};
  }
  std::optional<PixelRect> window_rect() override { return rect; }
  void set_pointer(PointerShape shape) override { pointers.push_back(shape); }
  void capture_pointer(bool on) override { captured = on; }
};

TEST(StopOverlay, AClickStopsTheRecordingButADragDoesNot) {
  FakeHost host;
  auto clicked = std::make_shared<std::atomic<bool>>(true);
  auto overlay = create_stop_overlay(host, clicked);
  ASSERT_TRUE(overlay);
  EXPECT_FALSE(*clicked);
  EXPECT_EQ(host.rect, (PixelRect{1920 - 356, 16, 1920 - 356 + 340, 76}));

  // Within the drag threshold a press and release is a click.
  host.cursor = {1600, 40};
  overlay->button_down();
  host.cursor = {1603, 43};
  overlay->mouse_move();
  EXPECT_TRUE(host.moves.empty());
  overlay->button_up();
  EXPECT_TRUE(clicked->exchange(false));

  host.cursor = {1600, 40};
  overlay->button_down();
  host.cursor = {1500, 300};
  overlay->mouse_move();
  EXPECT_TRUE(overlay->dragging());
  EXPECT_EQ(overlay->pointer_shape(), PointerShape::Move);
  ASSERT_EQ(host.moves.size(), 1u);
  EXPECT_EQ(host.moves[0], (PixelPoint{1564 - 100, 16 + 260}));
  overlay->button_up();
  EXPECT_FALSE(*clicked);
  EXPECT_FALSE(host.captured);
  // The move pointer while dragging, the hand again once the drag has ended.
  EXPECT_EQ(host.pointers, (std::vector<PointerShape>{PointerShape::Move, PointerShape::Hand}));
  EXPECT_EQ(overlay->pointer_shape(), PointerShape::Hand);

  // A release without a press on the pill still counts as a click.
  overlay->button_up();
  EXPECT_TRUE(clicked->exchange(false));
}

TEST(StopOverlay, RemembersWhereADragEndedForEachMonitor) {
  FakeHost host;
  auto overlay = create_stop_overlay(host, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(overlay);
  // Drag onto the right monitor.
  host.cursor = {1600, 40};
  overlay->button_down();
  host.cursor = {2600, 500};
  overlay->mouse_move();
  // The monitor follow waits while dragging.
  host.foreground = host.left;
  overlay->timer_tick();
  EXPECT_EQ(host.moves.size(), 1u);
  overlay->button_up();
  PixelPoint dragged{host.rect->left, host.rect->top};
  EXPECT_EQ(overlay->current_monitor(), 2u);

  overlay->timer_tick();  // the foreground is on the left monitor: default place there
  EXPECT_EQ(host.moves.back(), (PixelPoint{1920 - 356, 16}));
  host.foreground = host.right;
  overlay->timer_tick();
  EXPECT_EQ(host.moves.back(), dragged);
  std::size_t moves = host.moves.size();
  overlay->timer_tick();  // same monitor: stays
  EXPECT_EQ(host.moves.size(), moves);

  // No foreground window and no monitor: the screen's top right.
  EXPECT_EQ(stop_overlay_default_position(std::nullopt, host.screen()), (PixelPoint{1920 - 356, 16}));
}

TEST(StopOverlay, AWindowThatCannotBeMadeLeavesTheHotkey) {
  FakeHost host;
  host.create_error = "BadAlloc (insufficient resources for operation)";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(create_stop_overlay(host, std::make_shared<std::atomic<bool>>(false)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[cua] stop overlay: XCreateWindow failed (BadAlloc (insufficient resources for operation)); "
            "stop via hotkey only\n");
}

TEST(StopOverlay, ThePictureIsAnOpaquePillWithRoundEnds) {
  auto picture = render_stop_overlay();
  ASSERT_TRUE(picture);
  auto at = [&](int x, int y) { return (*picture)[static_cast<std::size_t>(y) * kStopOverlayWidth + x]; };
  EXPECT_EQ(at(0, 0) >> 24, 0u);                       // outside the round end
  EXPECT_EQ(at(170, 5), 0xFF991B1Bu);                  // the fill
  EXPECT_EQ(at(31, 30), 0xFFFFFFFFu);                  // the stop square

  // The whole label fits between the square and the round end, at 20 px where the face allows.
  const StopOverlayLabel label = stop_overlay_label();
  EXPECT_LE(label.width, kStopOverlayWidth - 16 - 56);
  EXPECT_GT(label.width, 0);
  EXPECT_LE(label.pixels, 20);
  EXPECT_GE(label.pixels, 12);
}

}  // namespace
}  // namespace tavrin::cua::presentation
