#include "cua/presentation/app_host.hpp"

#include "cua/presentation/escape_shortcut.hpp"

namespace tavrin::cua::presentation {

namespace fw = platform::framework;

namespace {

class FrameworkEscape : public StopShortcutFacility {
 public:
  explicit FrameworkEscape(std::weak_ptr<fw::detail::AppCore> core) : core_(std::move(core)) {}
  Status register_escape() override {
    auto shortcuts = lookup();
    if (!shortcuts) return fail("global shortcuts are not available");
    return shortcuts->register_shortcut("Escape");
  }
  Status unregister_escape() override {
    auto shortcuts = lookup();
    if (!shortcuts) return fail("global shortcuts are not available");
    return shortcuts->unregister("Escape");
  }

 private:
  std::shared_ptr<fw::GlobalShortcuts> lookup() const {
    auto alive = core_.lock();
    return alive ? fw::AppHandle(alive).try_state<fw::GlobalShortcuts>() : nullptr;
  }
  std::weak_ptr<fw::detail::AppCore> core_;
};

}  // namespace

std::function<Status(std::function<void()>)> main_thread_runner(const fw::AppHandle& app) {
  // The handle holds the application's core; the runner must not keep the application alive.
  std::weak_ptr<fw::detail::AppCore> core = app.core();
  return [core](std::function<void()> work) -> Status {
    auto alive = core.lock();
    if (!alive) return fail("the application has ended");
    return fw::AppHandle(alive).run_on_main_thread(std::move(work));
  };
}

std::shared_ptr<StopShortcutFacility> framework_escape_shortcut(const fw::AppHandle& app) {
  return std::make_shared<FrameworkEscape>(app.core());
}

PresentationHost framework_presentation_host(const fw::AppHandle& app, std::shared_ptr<PresentationBroker> broker,
                                             std::shared_ptr<OverlayWindows> windows) {
  PresentationHost host;
  host.broker = std::move(broker);
  host.windows = std::move(windows);
  host.shortcut = framework_escape_shortcut(app);
  host.run_on_main_thread = main_thread_runner(app);
  std::weak_ptr<fw::detail::AppCore> core = app.core();
  host.notify = [core](const std::string& title, const std::string& text) {
    auto alive = core.lock();
    if (!alive) return;
    if (auto notifications = fw::AppHandle(alive).try_state<fw::Notifications>()) {
      (void)notifications->show({title, text});
    }
  };
  host.executor = app.executor();
  return host;
}

void on_global_shortcut(const fw::AppHandle& app, const fw::Shortcut& shortcut, fw::ShortcutState state) {
  auto overlay = app.try_state<ComputerUseOverlayState>();
  if (!overlay) return;
  on_escape_shortcut(overlay, shortcut.key == "Escape" && shortcut.modifiers == 0,
                     state == fw::ShortcutState::Pressed);
}

}  // namespace tavrin::cua::presentation
