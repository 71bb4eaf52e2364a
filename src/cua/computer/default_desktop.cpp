// The program's desktop: its X display, opened on first use.
#include "cua/computer/live.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "cua/presentation/x11/x11_overlay.hpp"

namespace tavrin::cua::computer {

namespace {

// Stands in while no display can be opened; every listing names the reason.
class UnavailableDesktop final : public platform::ComputerDesktop {
 public:
  explicit UnavailableDesktop(std::string reason) : reason_(std::move(reason)) {}
  Result<std::vector<platform::DesktopWindow>> list_windows() override { return fail(Error(reason_)); }
  std::optional<std::uint32_t> foreground_window() override { return std::nullopt; }
  std::optional<std::uint32_t> window_pid(std::uint32_t) override { return std::nullopt; }
  bool is_window(std::uint32_t) override { return false; }
  bool activate_window(std::uint32_t) override { return false; }
  std::vector<platform::DesktopProcess> processes() override { return {}; }
  std::uint32_t own_pid() override { return 0; }
  Result<platform::DesktopPicture> capture_window(std::uint32_t) override { return fail(Error(reason_)); }
  Result<platform::DesktopPoint> cursor_position() override { return fail(Error(reason_)); }
  Status set_cursor_position(platform::DesktopPoint) override { return fail(Error(reason_)); }
  std::size_t send_input(std::span<const platform::InputEvent>) override { return 0; }
  Task<Result<std::string>> read_clipboard() override { co_return fail(Error("could not read clipboard: " + reason_)); }
  Task<Status> write_clipboard(std::string) override { co_return fail(Error(reason_)); }
  std::uint32_t clipboard_sequence() override { return 0; }
  Result<platform::LaunchPlan> plan_launch(std::string_view) override { return fail(Error(reason_)); }
  Status start_launch(const platform::LaunchPlan&) override { return fail(Error(reason_)); }
  std::optional<platform::AccessibleRef> window_element(std::uint32_t) override { return std::nullopt; }
  std::optional<platform::AccessibleInfo> describe(const platform::AccessibleRef&, std::size_t) override {
    return std::nullopt;
  }
  std::vector<platform::AccessibleRef> children(const platform::AccessibleRef&, std::size_t) override { return {}; }
  std::optional<platform::DesktopRect> extents(const platform::AccessibleRef&) override { return std::nullopt; }
  std::optional<platform::AccessibleRef> focused_within(const platform::AccessibleRef&) override { return std::nullopt; }
  Status grab_focus(const platform::AccessibleRef&) override { return fail(Error(reason_)); }
  Status invoke(const platform::AccessibleRef&) override { return fail(Error(reason_)); }
  Status set_text(const platform::AccessibleRef&, std::string_view) override { return fail(Error(reason_)); }

 private:
  std::string reason_;
};

}  // namespace

DesktopContext& DisplayDesktop::context() {
  std::lock_guard lock(mutex_);
  if (!opened_) {
    auto desktop = platform::x11::open_x11_desktop({});
    if (desktop) {
      if (context_.desktop) retired_.push_back(context_.desktop);
      context_.desktop = std::move(*desktop);
      auto ripples = std::make_shared<cua::presentation::x11::ClickRipples>(std::string());
      context_.show_click_ripple = [ripples](std::int32_t x, std::int32_t y) { ripples->show(x, y); };
      opened_ = true;
    } else if (!context_.desktop) {
      context_.desktop = std::make_shared<UnavailableDesktop>(desktop.error().what());
    }
  }
  return context_;
}

}  // namespace tavrin::cua::computer
