#include "cua/replay/web/web_decisions.hpp"

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "cua/selector_strength.hpp"

namespace tavrin::cua::replay {
namespace {

bool is_upload_shape(const ReplayStep& step, const DomSelector& dom) {
  return (step.action_type == "type" && css_targets_file_input(dom.css)) || step.action_type == "attach";
}

std::optional<PageAction> upload_action(std::string_view rendered, bool fakepath, const UploadResolver& resolve) {
  if (!resolve) return std::nullopt;
  std::optional<std::string> file = resolve(rendered, fakepath);
  if (!file) return std::nullopt;
  return PageAction(SetFiles{.paths = {std::move(*file)}});
}

}  // namespace

const DomSelector* step_dom(const ReplayStep& step) {
  return step.selector && step.selector->dom ? &*step.selector->dom : nullptr;
}

bool is_dom_drivable(const ReplayStep& step) {
  if (step.instruction_edited) return false;
  if (step.kind != StepKind::agent) return true;
  const DomSelector* dom = step_dom(step);
  if (step.promoted_from) return false;
  if (dom != nullptr && is_list_option_element(*dom)) return true;
  return dom != nullptr && is_upload_shape(step, *dom);
}

std::optional<PageAction> dom_action_for_step(const ReplayStep& step, std::string_view rendered,
                                             const UploadResolver& resolve_upload) {
  const DomSelector* dom = step_dom(step);
  if (step.action_type == "type") {
    if (dom != nullptr && css_targets_file_input(dom->css)) return upload_action(rendered, true, resolve_upload);
    return PageAction(Type{.text = std::string(rendered), .submit = step.submit.value_or(false)});
  }
  if (step.action_type == "click") return PageAction(Click{});
  if (step.action_type == "attach") {
    return upload_action(rendered, mentions_fakepath(step.typed_text.value_or("")), resolve_upload);
  }
  if (step.action_type == "add_row") return PageAction(AddRow{});
  if (step.action_type == "key_press" && step.key_name) return PageAction(Key{.key = *step.key_name});
  return std::nullopt;
}

bool is_dom_file_upload(const ReplayStep& step) {
  const DomSelector* dom = step_dom(step);
  return dom != nullptr && is_upload_shape(step, *dom);
}

bool mentions_fakepath(std::string_view text) { return ascii_lower(text).find("fakepath") != std::string::npos; }

std::optional<std::string> file_stem_key(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  std::string_view name = trim_unicode_space(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  if (!is_valid_utf8(name)) return std::nullopt;
  return ascii_lower(name);
}

bool same_file_stem(std::string_view a, std::string_view b) {
  const std::optional<std::string> left = file_stem_key(a);
  return left && left == file_stem_key(b);
}

std::vector<std::pair<std::size_t, std::string>> earlier_attach_paths(const std::vector<ReplayStep>& steps,
                                                                      const StepTextRenderer& render) {
  std::vector<std::pair<std::size_t, std::string>> paths;
  if (!render) return paths;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].action_type != "attach") continue;
    std::string text = render(steps[i]);
    if (!text.empty() && !mentions_fakepath(text)) paths.emplace_back(i, std::move(text));
  }
  return paths;
}

std::optional<std::string> first_recorded_web_url(const std::vector<ReplayStep>& steps) {
  for (const ReplayStep& step : steps) {
    if (step_dom(step) == nullptr || !step.selector->url) continue;
    const std::string& url = *step.selector->url;
    if (url.size() >= 4 && url.starts_with("http")) return url;
  }
  return std::nullopt;
}

std::optional<std::string> url_origin(std::string_view url) {
  std::string_view scheme;
  if (url.starts_with("https://")) {
    scheme = "https://";
  } else if (url.starts_with("http://")) {
    scheme = "http://";
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) return std::nullopt;
  return std::string(scheme) + ascii_lower(host);
}

bool same_origin(std::string_view a, std::string_view b) {
  const std::optional<std::string> left = url_origin(a);
  return left && left == url_origin(b);
}

}  // namespace tavrin::cua::replay
