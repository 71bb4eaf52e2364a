#include "cua/replay/desktop/document_clearing.hpp"

#include <set>

#include "core/text.hpp"
#include "cua/computer/live.hpp"
#include "cua/replay/desktop/selector_judgement.hpp"
#include "cua/replay/desktop/step_text.hpp"

namespace tavrin::cua::replay {
namespace {

std::string process_name_lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

constexpr std::string_view kEnumerationText = "cannot enumerate every app window before clearing a document";

}  // namespace

Result<ElementSelector> native_document_selector(const ReplayStep& step) {
  const auto refused = [] { return fail(std::string(kNotNativeDocumentText)); };
  if (step.kind != StepKind::deterministic || !step.selector) return refused();
  const ElementSelector& s = *step.selector;
  if (s.row || s.dom || s.column_header) return refused();
  if (!given(s.label) && !given(s.identifier) && !given(s.placeholder) && !given(s.url) && !given(s.labeled_by)) {
    return refused();
  }
  if (s.role != "TextArea" && s.role != "WebArea") return refused();
  return s;
}

Result<std::vector<TargetCandidate>> find_document_candidates(ax::AxService& ax,
                                                              const std::vector<platform::AccessibleRef>& windows,
                                                              const ElementSelector& s) {
  if (windows.size() > ax::kTreeNodeLimit) return fail(std::string(kNodeLimitText));
  // Every read is the strict one: an element that fails to answer stops the lookup rather than being
  // passed over, since the document it hides could be the one a guess would miss.
  const auto read = [&](const platform::AccessibleRef& element, std::string_view name) {
    return ax.read_element_attribute_checked(element, name);
  };
  std::vector<std::pair<platform::AccessibleRef, int>> stack;
  stack.reserve(windows.size());
  for (const platform::AccessibleRef& root : windows) stack.emplace_back(root, 0);
  std::size_t processed = 0;
  std::vector<TargetCandidate> out;
  while (!stack.empty()) {
    auto [element, depth] = std::move(stack.back());
    stack.pop_back();
    Result<std::optional<std::string>> role_read = read(element, "AXRole");
    if (!role_read) return fail(role_read.error());
    if (!*role_read || (*role_read)->empty()) return fail(std::string(kUnreadableRoleText));
    std::string_view role = **role_read;
    if (role.starts_with("AX")) role.remove_prefix(2);
    if (s.role && *s.role == role) {
      std::int32_t score = 0;
      if (given(s.identifier)) {
        Result<std::optional<std::string>> id = read(element, "AXIdentifier");
        if (!id) return fail(id.error());
        if (*id == *s.identifier) score = looks_generated_identifier(*s.identifier) ? 10 : 100;
      }
      if (given(s.label)) {
        std::string own;
        for (std::string_view name : {"AXTitle", "AXDescription", "AXValue"}) {
          Result<std::optional<std::string>> text = read(element, name);
          if (!text) return fail(text.error());
          if (*text && !(*text)->empty()) {
            own = **text;
            break;
          }
        }
        if (own == *s.label) score += 50;
        else if (normalize_label(own) == normalize_label(*s.label)) score += 30;
      }
      if (given(s.labeled_by)) {
        Result<std::optional<std::string>> by = read(element, "AXLabelledBy");
        if (!by) return fail(by.error());
        if (*by && !(*by)->empty()) {
          if (**by == *s.labeled_by) score += 60;
          else if (normalize_label(**by) == normalize_label(*s.labeled_by)) score += 45;
        }
      }
      if (given(s.placeholder)) {
        Result<std::optional<std::string>> placeholder = read(element, "AXPlaceholderValue");
        if (!placeholder) return fail(placeholder.error());
        if (*placeholder == *s.placeholder) score += 25;
      }
      if (given(s.url)) {
        Result<std::optional<std::string>> url = read(element, "AXURL");
        if (!url) return fail(url.error());
        if (*url == *s.url) score += 40;
      }
      if (score > 0) out.push_back({element, score});
    }
    Result<std::vector<platform::AccessibleRef>> children = ax.child_elements_checked(element);
    if (!children) return fail(children.error());
    if (!children->empty() && depth >= ax::kTreeDepthLimit) return fail(std::string(kDepthLimitText));
    // With the element in hand this keeps every element ever discovered within the node limit.
    if (processed + stack.size() + children->size() > ax::kTreeNodeLimit - 1) return fail(std::string(kNodeLimitText));
    for (platform::AccessibleRef& child : *children) stack.emplace_back(std::move(child), depth + 1);
    ++processed;
  }
  return out;
}

std::optional<platform::AccessibleRef> pick_document_element(const std::vector<TargetCandidate>& candidates) {
  const TargetCandidate* best = nullptr;
  bool tied = false;
  for (const TargetCandidate& candidate : candidates) {
    if (best == nullptr || candidate.score > best->score) {
      best = &candidate;
      tied = false;
    } else if (candidate.score == best->score) {
      tied = true;
    }
  }
  if (best == nullptr || best->score < 40 || tied) return std::nullopt;
  return best->element;
}

Result<std::vector<platform::AccessibleRef>> application_window_elements(computer::DesktopContext& context,
                                                                         std::string_view app) {
  const std::string name = process_name_lower(computer::strip_exe_suffix(app));
  if (name.empty()) return fail(std::string(kEnumerationText));
  platform::ComputerDesktop& desktop = *context.desktop;
  const std::uint32_t own = desktop.own_pid();
  std::set<std::uint32_t> pids;
  for (const platform::DesktopProcess& process : desktop.processes()) {
    if (process.pid == own) continue;
    if (process_name_lower(computer::strip_exe_suffix(lossy_utf8(process.executable))) == name) pids.insert(process.pid);
  }
  std::vector<platform::AccessibleRef> out;
  if (pids.empty()) return out;
  auto windows = desktop.list_windows();
  if (!windows) return fail(std::string(kEnumerationText));
  for (const platform::DesktopWindow& window : *windows) {
    if (!window.pid || !pids.contains(*window.pid)) continue;
    std::optional<platform::AccessibleRef> element = desktop.window_element(window.id);
    if (!element) return fail(std::string(kEnumerationText));
    out.push_back(std::move(*element));
  }
  return out;
}

}  // namespace tavrin::cua::replay
