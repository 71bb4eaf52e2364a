// Private to the framework: the plugin layers' default ties to the desktop session (autostart entry,
// scheme-handler entry, the system opener), kept apart so tests can swap each one out.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/framework/plugins.hpp"

namespace tavrin::platform::framework {

std::shared_ptr<LaunchAtLoginStore> default_launch_at_login_store();
std::shared_ptr<SchemeRegistrar> default_scheme_registrar();
[[nodiscard]] Status open_with_system(const std::string& target);
// The X server's key grabs when $DISPLAY names a server that answers; else none (shortcuts are then only
// bookkeeping), with a line on standard error when $DISPLAY was set.
std::shared_ptr<ShortcutBackend> default_shortcut_backend();

}  // namespace tavrin::platform::framework
