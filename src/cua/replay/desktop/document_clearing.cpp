#include "cua/replay/desktop/document_clearing.hpp"

#include <algorithm>
#include <set>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "cua/computer/live.hpp"
#include "cua/replay/desktop/selector_judgement.hpp"
#include "cua/replay/desktop/step_text.hpp"
#include "cua/replay/desktop/target_matching.hpp"

namespace tavrin::cua::replay {
namespace {

constexpr std::string_view kEnumerationText = "cannot enumerate every app window before clearing a document";

}  // namespace

Result<ElementSelector> native_document_selector(const ReplayStep& step) {
  const auto refused = [] { return fail(std::string(kNotNativeDocumentText)); };
  if (step.kind != StepKind::deterministic || !step.selector) return refused();
  const ElementSelector& s = *step.selector;
  if (s.row || s.dom || s.column_header) return refused();
  // The role alone (with the ordinal) is how an unnamed editor is kept.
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
  struct Pending {
    platform::AccessibleRef element;
    int depth = 0;
    std::size_t window = 0;  // the root it lies under
  };
  // Taken from the back: the roots and each element's children go in reversed, so that the walk runs in
  // document order, the order the recorder counted an editor's place in.
  std::vector<Pending> stack;
  stack.reserve(windows.size());
  for (std::size_t w = windows.size(); w-- > 0;) stack.push_back({windows[w], 0, w});
  std::size_t processed = 0;
  std::vector<TargetCandidate> out;
  // Only a step with nothing but its role to go by (as the recorder keeps an unnamed editor) finds an
  // editor by its place. One that names a label, an identifier, a labelling element, a placeholder or an
  // address names a document, and when that document is not there no unnamed one is emptied in its stead.
  const bool role_alone = !given(s.label) && !given(s.identifier) && !given(s.labeled_by) && !given(s.placeholder) &&
                          !given(s.url) && !given(s.column_header);
  // Unnamed editors of the role seen so far in each window.
  std::vector<std::uint64_t> editors_in_window(windows.size(), 0);
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    const platform::AccessibleRef& element = next.element;
    Result<std::optional<std::string>> role_read = read(element, "AXRole");
    if (!role_read) return fail(role_read.error());
    if (!*role_read || (*role_read)->empty()) return fail(std::string(kUnreadableRoleText));
    std::string_view role = **role_read;
    if (role.starts_with("AX")) role.remove_prefix(2);
    if (s.role && *s.role == role) {
      Result<platform::AccessibleInfo> described = ax.describe_checked(element, std::size_t{1} << 22);
      if (!described) return fail("reading AXValue: " + described.error().what());
      const platform::AccessibleInfo& info = *described;
      // An unnamed editor is found whatever it shows: by its role in the application's windows, and its
      // place among its likes in its window (hidden ones counted, as the recorder counts them).
      const bool unnamed_editor = role_alone && info.name.empty() && ax::is_editable_text(info);
      const bool showing = ax::is_showing(info);
      std::int32_t score = 0;
      if (unnamed_editor) {
        const std::uint64_t place = editors_in_window[next.window]++;
        score = kUnnamedEditorScore + (place == s.ordinal ? 10 : 0);
      }
      if (given(s.identifier) && info.identifier == *s.identifier) {
        score += looks_generated_identifier(*s.identifier) ? 10 : 100;
      }
      if (given(s.label)) {
        const std::string own = ax::element_name(info);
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
      // A document the user cannot see (a hidden tab's) is never cleared.
      if (score > 0 && showing) out.push_back({element, score, next.window});
    }
    Result<std::vector<platform::AccessibleRef>> children = ax.child_elements_checked(element);
    if (!children) return fail(children.error());
    if (!children->empty() && next.depth >= ax::kTreeDepthLimit) return fail(std::string(kDepthLimitText));
    // With the element in hand this keeps every element ever discovered within the node limit.
    if (processed + stack.size() + children->size() > ax::kTreeNodeLimit - 1) return fail(std::string(kNodeLimitText));
    for (std::size_t c = children->size(); c-- > 0;) {
      stack.push_back({std::move((*children)[c]), next.depth + 1, next.window});
    }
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

Result<platform::AccessibleRef> choose_document_element(
    ax::AxService& ax, const std::vector<platform::AccessibleRef>& windows,
    const std::vector<TargetCandidate>& candidates, const ElementSelector& selector, std::string_view app) {
  const std::string name = computer::debug_text(app);
  if (candidates.empty()) {
    return fail("no " + describe_selector(selector) + " is showing in the " + std::to_string(windows.size()) +
                " window(s) of " + name);
  }
  std::vector<TargetCandidate> front;
  for (const TargetCandidate& candidate : candidates) {
    if (candidate.window == 0) front.push_back(candidate);
  }
  if (front.empty()) {
    return fail("the document of " + name + " that could be it is in a window behind its front one; bring that "
                "window to the front and replay again");
  }
  std::int32_t best = 0;
  for (const TargetCandidate& candidate : front) best = std::max(best, candidate.score);
  std::vector<platform::AccessibleRef> tied;
  for (const TargetCandidate& candidate : front) {
    if (candidate.score == best) tied.push_back(candidate.element);
  }
  if (best < 40) {
    return fail("no document of " + name + " in its front window matches the step closely enough");
  }
  if (tied.size() == 1) return tied.front();
  // The step cannot tell them apart: the one the user is typing in is the one meant.
  if (std::optional<platform::AccessibleRef> focused = ax.focused_element_within(windows.front())) {
    for (const platform::AccessibleRef& element : tied) {
      if (ax::AxService::same_element(element, *focused)) return element;
    }
  }
  return fail("no single document of " + name + " stands out among " + std::to_string(tied.size()) +
              " that could be it; none is guessed");
}

Result<std::vector<platform::AccessibleRef>> application_window_elements(computer::DesktopContext& context,
                                                                         std::string_view app) {
  const std::string name = ascii_lower(computer::strip_exe_suffix(app));
  if (name.empty()) return fail(std::string(kEnumerationText));
  platform::ComputerDesktop& desktop = *context.desktop;
  const std::uint32_t own = desktop.own_pid();
  std::set<std::uint32_t> pids;
  for (const platform::DesktopProcess& process : desktop.processes()) {
    if (process.pid == own) continue;
    if (ascii_lower(computer::strip_exe_suffix(lossy_utf8(process.executable))) == name) pids.insert(process.pid);
  }
  std::vector<platform::AccessibleRef> out;
  if (pids.empty()) return out;
  auto windows = desktop.list_windows();
  if (!windows) return fail(std::string(kEnumerationText));
  const std::optional<std::uint32_t> foreground = desktop.foreground_window();
  for (const platform::DesktopWindow& window : *windows) {
    if (!window.pid || !pids.contains(*window.pid)) continue;
    std::optional<platform::AccessibleRef> element = desktop.window_element(window.id);
    if (!element) return fail(std::string(kEnumerationText));
    out.push_back(std::move(*element));
    // The active window leads, then the rest as they are stacked, front to back.
    if (window.id == foreground) std::rotate(out.begin(), out.end() - 1, out.end());
  }
  return out;
}

}  // namespace tavrin::cua::replay
