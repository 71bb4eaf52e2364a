#include "platform/desktop_session.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace tavrin::platform {
namespace {

std::mutex g_probe_mutex;
std::function<InputDesktop()> g_probe;  // guarded by g_probe_mutex

// "de_DE.UTF-8@euro" -> "de-DE"; none for "C", "POSIX" and the empty text.
std::string language_tag(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string tag(locale);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::vector<std::string> preferred_ui_languages() {
  std::vector<std::string> out;
  auto add = [&out](std::string_view locale) {
    std::string tag = language_tag(locale);
    if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  };
  // The first of LC_ALL, LC_MESSAGES and LANG that is set decides the messages' locale; LANGUAGE lists
  // preferences before it, but only counts when that locale is not "C".
  std::string messages;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    messages = env(name);
    if (!messages.empty()) break;
  }
  const std::string first = language_tag(messages);
  if (!first.empty()) {
    const std::string list = env("LANGUAGE");
    std::size_t start = 0;
    while (start <= list.size()) {
      const std::size_t end = std::min(list.find(':', start), list.size());
      add(std::string_view(list).substr(start, end - start));
      start = end + 1;
    }
  }
  add(messages);
  return out;
}

InputDesktop read_input_desktop() {
  {
    std::lock_guard lock(g_probe_mutex);
    if (g_probe) return g_probe();
  }
  return InputDesktop{};
}

void set_input_desktop_probe_for_testing(std::function<InputDesktop()> probe) {
  std::lock_guard lock(g_probe_mutex);
  g_probe = std::move(probe);
}

}  // namespace tavrin::platform
