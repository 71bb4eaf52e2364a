#include "platform/framework/system_backends.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/log.hpp"
#include "platform/opener.hpp"
#include "platform/registry.hpp"

namespace tavrin::platform::framework {

namespace backends_impl {

class SessionLaunchAtLogin : public LaunchAtLoginStore {
 public:
  Result<bool> is_enabled() override { return launch_at_login_enabled(); }
  Status enable(const std::vector<std::string>& command) override {
    if (command.empty()) return fail("launch at login needs a program", "invalid_input");
    return set_launch_at_login(true, command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
  }
  Status disable() override { return set_launch_at_login(false, {}); }
};

class SessionSchemes : public SchemeRegistrar {
 public:
  Status register_scheme(std::string_view scheme, const std::vector<std::string>& command) override {
    if (command.empty()) return fail("a scheme handler needs a program", "invalid_input");
    return register_url_scheme(scheme, command.front());
  }
  Result<bool> is_registered(std::string_view scheme) override { return url_scheme_registered(scheme); }
};

}  // namespace backends_impl

std::shared_ptr<LaunchAtLoginStore> default_launch_at_login_store() {
  return std::make_shared<backends_impl::SessionLaunchAtLogin>();
}

std::shared_ptr<SchemeRegistrar> default_scheme_registrar() { return std::make_shared<backends_impl::SessionSchemes>(); }

Status open_with_system(const std::string& target) { return open_with_system_handler(target); }

std::shared_ptr<ShortcutBackend> default_shortcut_backend() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  auto backend = x11_shortcut_backend(display);
  if (!backend) {
    print_stderr_line("[platform] global shortcuts stay inside the program: " + backend.error().what());
    return nullptr;
  }
  return std::move(*backend);
}

}  // namespace tavrin::platform::framework
