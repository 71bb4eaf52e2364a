#include "codex/custom_mcp.hpp"

#include "platform/known_folders.hpp"

namespace tavrin::codex {

PlaceholderExpansion expand_config_placeholders(std::string_view text, const PlaceholderValues& values) {
  PlaceholderExpansion out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto open = text.find("${", at);
    if (open == std::string_view::npos) break;
    const auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    out.text += text.substr(at, open - at);
    const std::string_view name = text.substr(open + 2, close - open - 2);
    std::optional<std::string> value;
    if (name == "/" || name == "pathSeparator") {
      value = "/";
    } else if (name == "userHome") {
      if (auto home = platform::home_dir()) value = home->string();
    } else if (name != "workspaceFolder" && name != "workspaceFolderBasename") {
      const std::string_view key = name.starts_with("env:") ? name.substr(4) : name;
      if (auto found = values.find(key); found != values.end() && !found->second.empty()) value = found->second;
    }
    if (value) {
      out.text += *value;
    } else {
      out.text += text.substr(open, close - open + 1);
      out.unresolved.emplace(name);
    }
    at = close + 1;
  }
  out.text += text.substr(std::min(at, text.size()));
  return out;
}

}  // namespace tavrin::codex
