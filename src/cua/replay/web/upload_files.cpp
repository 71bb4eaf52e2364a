#include "cua/replay/web/upload_files.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "core/ascii.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "database/storage/storage_path.hpp"

namespace tavrin::cua::replay {
namespace {

namespace fs = std::filesystem;

bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The last component after a slash or a backslash, trimmed.
std::string_view last_component(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  return trim_unicode_space(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The folder part of a recorded path, either separator.
fs::path folder_of(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? fs::path() : fs::path(std::string(path.substr(0, cut)));
}

bool is_dom_upload_shape(const ReplayStep& step) {
  if (!step.selector || !step.selector->dom) return false;
  if (step.action_type == "attach") return true;
  return step.action_type == "type" && ascii_lower(step.selector->dom->css).find("[type=file]") != std::string::npos;
}

std::string refusal_text(std::string_view named, std::string_view why) {
  return "Won't upload " + std::string(named) + ": this workflow was imported, and " + std::string(why) +
         ". To send this file, record the upload step again yourself.";
}

// "~/" and "~" alone stand for the home folder, as a file dialog reads them.
fs::path expand_home(std::string_view path, const fs::path& home) {
  if (path == "~") return home;
  if (path.starts_with("~/")) return home / std::string(path.substr(2));
  return fs::path(std::string(path));
}

}  // namespace

std::optional<std::string> upload_refusal(const UploadRule& rule, std::string_view named, const fs::path& final_path) {
  if (rule.origin != WorkflowOrigin::imported) return std::nullopt;
  if (database::storage::is_sensitive_path(fs::path(std::string(named))) ||
      database::storage::is_sensitive_path(final_path)) {
    return refusal_text(named, "the file looks like a key or credentials file");
  }
  std::error_code ec;
  const fs::path home = rule.home.empty() ? fs::path() : fs::canonical(rule.home, ec);
  if (home.empty() || ec || !path_is_within(final_path, home) || final_path == home) {
    return refusal_text(named, "the file lies outside your home folder");
  }
  for (const fs::path& part : final_path.lexically_relative(home)) {
    // Hidden names under the home folder hold settings, browser profiles and this program's own data.
    if (part.native().starts_with('.')) return refusal_text(named, "the file is hidden or lies in a hidden folder");
  }
  return std::nullopt;
}

std::optional<std::string> upload_path_refusal(const UploadRule& rule, std::string_view path) {
  if (rule.origin != WorkflowOrigin::imported || path.empty()) return std::nullopt;
  const fs::path expanded = expand_home(path, rule.home);
  if (database::storage::is_sensitive_path(expanded)) {
    return refusal_text(path, "the file looks like a key or credentials file");
  }
  std::error_code ec;
  const fs::path real = fs::canonical(expanded, ec);
  // A path that names nothing here uploads nothing; the step finds no file.
  if (ec) return std::nullopt;
  return upload_refusal(rule, path, real);
}

Result<std::string> read_upload_file(const std::string& path, const UploadRule& rule) {
  // Resolved first, so the requested name already shows where a link leads; the rule is checked on
  // where the opened file really lies.
  std::error_code ec;
  const fs::path real = fs::canonical(fs::path(path), ec);
  if (ec) return fail(path + ": " + ec.message(), "errno:" + std::to_string(ec.value()));
  Result<platform::UniqueFd> opened = database::storage::open_regular_file(real);
  if (!opened) return fail(path + ": " + opened.error().what(), opened.error().code());
  Result<fs::path> final_path = database::storage::resolve_final_path(opened->get());
  if (!final_path) return fail(path + ": " + final_path.error().what(), final_path.error().code());
  if (std::optional<std::string> refused = upload_refusal(rule, path, *final_path)) {
    return fail(std::move(*refused), std::string(kUploadRefusedCode));
  }
  Result<Bytes> bytes = database::storage::read_file_with_limit(opened->get(), std::numeric_limits<std::uint64_t>::max());
  if (!bytes) return fail(path + ": " + bytes.error().what(), bytes.error().code());
  return std::string(bytes->begin(), bytes->end());
}

bool is_upload_trigger_click(const ReplayStep& step) {
  if (step.instruction_edited || step.action_type != "click" || !step.selector || !step.selector->dom) return false;
  const std::string css = ascii_lower(step.selector->dom->css);
  return css.find("upload") != std::string::npos || css.find("attach") != std::string::npos ||
         css.find("[type=file]") != std::string::npos;
}

bool upload_needs_trigger(const ReplayStep& step, const UploadContext& context) {
  if (!is_dom_upload_shape(step)) return false;
  if (step.kind != StepKind::agent || !step.promoted_from) return false;
  const std::string text = context.render ? context.render(step) : step.typed_text.value_or("");
  const bool placeholder = step.action_type == "type" || mentions_fakepath(step.typed_text.value_or(""));
  return resolve_upload_file(text, placeholder, context).has_value();
}

std::optional<std::string> resolve_upload_file(std::string_view path_text, bool placeholder,
                                               const UploadContext& context) {
  if (path_text.empty()) return std::nullopt;
  if (!placeholder && is_existing_file(fs::path(std::string(path_text)))) return std::string(path_text);
  const std::string_view wanted = last_component(path_text);
  if (wanted.empty()) return std::nullopt;

  std::vector<std::pair<std::size_t, std::string>> candidates = earlier_attach_paths(context.steps, context.render);
  auto distance = [&](std::size_t i) { return i > context.index ? i - context.index : context.index - i; };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const auto& a, const auto& b) { return distance(a.first) < distance(b.first); });

  const std::string wanted_key = ascii_lower(wanted);
  for (const auto& [index, path] : candidates) {
    if (ascii_lower(last_component(path)) == wanted_key && is_existing_file(fs::path(path))) return path;
  }
  for (const auto& [index, path] : candidates) {
    if (is_existing_file(fs::path(path))) continue;
    const fs::path folder = folder_of(path);
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) continue;
    if (!same_file_stem(last_component(path), wanted)) continue;
    if (std::optional<fs::path> found = find_unique_file_in_folder(folder, last_component(path))) {
      return found->string();
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_unique_file_in_folder(const fs::path& folder, std::string_view file_name) {
  const fs::path name{std::string(file_name)};
  const std::string stem = unicode_lowercase(name.stem().string());
  const std::string extension = unicode_lowercase(name.extension().string());
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> found;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path entry_name = entries->path().filename();
    if (unicode_lowercase(entry_name.stem().string()) != stem) continue;
    if (!extension.empty() && unicode_lowercase(entry_name.extension().string()) != extension) continue;
    if (found) return std::nullopt;
    found = folder / entry_name;
  }
  // A listing that broke off may have hidden a second match.
  if (ec) return std::nullopt;
  return found;
}

}  // namespace tavrin::cua::replay
