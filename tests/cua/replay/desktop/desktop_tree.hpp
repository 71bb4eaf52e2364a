// Small trees of the in-memory desktop for the replay's desktop paths: one application window with
// elements of given role words, labels and identifiers.
#pragma once

#include <string>

#include "cua/computer/fake_desktop.hpp"

namespace tavrin::cua::replay::testing {

inline platform::AccessibleInfo element(std::string role, std::string name = {}, std::string identifier = {}) {
  platform::AccessibleInfo info;
  info.role = std::move(role);
  info.name = std::move(name);
  info.identifier = std::move(identifier);
  return info;
}

// A running "editor" (pid 7, window 70, focused) whose window's root is "/root".
struct DesktopTree {
  DesktopTree() {
    desktop = std::make_shared<computer::testing::FakeDesktop>();
    context.desktop = desktop;
    desktop->add_process(7, "editor");
    desktop->add_window(70, 7, "Editor", "Untitled - Editor").focused = true;
    desktop->add_node("/root", "", element("Window", "Untitled - Editor"));
    desktop->window_roots[70] = "/root";
  }
  std::string add(const std::string& path, platform::AccessibleInfo info, const std::string& parent = "/root") {
    return desktop->add_node(path, parent, std::move(info));
  }
  platform::AccessibleRef ref(const std::string& path, std::uint32_t window = 70) const {
    return {"app", path, window, 0, 0};
  }
  platform::AccessibleRef root() const { return ref("/root"); }

  std::shared_ptr<computer::testing::FakeDesktop> desktop;
  computer::DesktopContext context;
};

}  // namespace tavrin::cua::replay::testing
