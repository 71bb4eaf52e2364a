#include "cua/computer/window_text_source.hpp"

#include "cua/computer/live.hpp"
#include "cua/target_policy.hpp"

namespace tavrin::cua::computer {

bool DesktopWindowSource::has_window_with_element(std::string_view app) {
  const std::optional<std::uint32_t> pid = find_running_app(context_, app);
  if (!pid) return false;
  const std::optional<std::uint32_t> window = find_process_window(context_, *pid);
  return window && element_from_window(context_, *window).has_value();
}

std::optional<ocr::OcrImage> DesktopWindowSource::capture_app_window_image(std::string_view app) {
  auto windows = list_desktop_windows(context_);
  if (!windows) return std::nullopt;
  const std::string wanted = normalize_window_name(app);
  // A protected application's window is never read, not even when its title holds the name.
  const auto readable = [](const ComputerWindow& window) { return !protected_window(window); };
  const ComputerWindow* chosen = nullptr;
  for (const ComputerWindow& window : *windows) {
    if (readable(window) && normalize_window_name(window.app) == wanted) {
      chosen = &window;
      break;
    }
  }
  for (const ComputerWindow& window : *windows) {
    if (chosen != nullptr || wanted.empty()) break;
    if (readable(window) && normalize_window_name(window.title).find(wanted) != std::string::npos) chosen = &window;
  }
  // A recorded step names its program ("gnome-calculator") where the window goes by its entry's name.
  for (const ComputerWindow& window : *windows) {
    if (chosen != nullptr || wanted.empty()) break;
    if (readable(window) && process_is_program(window.process, app)) chosen = &window;
  }
  if (chosen == nullptr) return std::nullopt;
  auto picture = context_.desktop->capture_window(chosen->id);
  if (!picture) return std::nullopt;
  ocr::OcrImage image;
  image.width = int(picture->width);
  image.height = int(picture->height);
  image.argb.resize(std::size_t(picture->width) * picture->height);
  for (std::size_t i = 0; i < image.argb.size(); ++i) {
    const std::uint8_t* p = &picture->rgba[i * 4];
    // Captures are opaque, so premultiplying changes nothing.
    image.argb[i] = 0xFF000000u | (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
  }
  return image;
}

}  // namespace tavrin::cua::computer
