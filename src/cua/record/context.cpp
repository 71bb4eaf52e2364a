#include "cua/record/context.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "core/text.hpp"
#include "cua/computer/live.hpp"
#include "cua/ocr/textnorm.hpp"
#include "cua/ocr/vision.hpp"

namespace tavrin::cua::record {
namespace {

// A click is examined on the element hit and at most this many elements in all up its ancestors.
constexpr int kClickClimb = 6;

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool passes_through(std::string_view role) { return role.empty() || role == "Group" || role == "Window"; }
bool decoration(std::string_view role) { return role == "StaticText" || role == "Image"; }

}  // namespace

UiContext::UiContext(UiContextServices services) : services_(std::move(services)), ax_(*services_.desktop) {}

std::optional<std::uint32_t> UiContext::foreground_pid() {
  auto window = services_.desktop->foreground_window();
  if (!window) return std::nullopt;
  return services_.desktop->window_pid(*window);
}

std::optional<std::string> UiContext::app_name(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path exe =
      std::filesystem::read_symlink(services_.proc_root / std::to_string(pid) / "exe", ec);
  if (ec || exe.filename().empty()) return std::nullopt;
  std::string name = exe.filename().string();
  // A program replaced while it runs reads as "<path> (deleted)".
  if (constexpr std::string_view kDeleted = " (deleted)"; name.ends_with(kDeleted)) {
    name.resize(name.size() - kDeleted.size());
  }
  return name;
}

std::optional<std::uint32_t> UiContext::parent_process_id(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream in(services_.proc_root / std::to_string(pid) / "stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "<pid> (<comm>) <state> <ppid> …": the name may hold spaces and parentheses; the last ")" ends it.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long long parent = -1;
  if (!(rest >> state >> parent) || parent < 0) return std::nullopt;
  return static_cast<std::uint32_t>(parent);
}

bool UiContext::is_excluded_process(std::uint32_t pid) {
  if (pid < 5) return true;
  const auto ours = [this](const std::optional<std::string>& name) {
    return name && equals_ascii_nocase(*name, services_.own_program);
  };
  const std::optional<std::string> name = app_name(pid);
  if (!name) return false;
  if (ours(name)) return true;
  const std::string& own = services_.own_program;
  if (name->size() > own.size() && (name->at(own.size()) == '-' || name->at(own.size()) == '_') &&
      equals_ascii_nocase(std::string_view(*name).substr(0, own.size()), own)) {
    return true;
  }
  const bool helper = std::any_of(services_.own_dialog_helpers.begin(), services_.own_dialog_helpers.end(),
                                  [&](const std::string& h) { return equals_ascii_nocase(*name, h); });
  if (!helper) return false;
  const std::optional<std::uint32_t> parent = parent_process_id(pid);
  return parent && ours(app_name(*parent));
}

ElementDescription UiContext::describe_element(const platform::AccessibleRef& element) {
  ElementDescription out;
  auto info = ax_.describe(element, 1u << 16);
  if (!info) return out;
  out.role = info->role;
  out.label = ax::element_name(*info);
  return out;
}

std::optional<std::pair<platform::AccessibleRef, ElementDescription>> UiContext::describe_element_at(
    double x, double y, std::uint32_t window) {
  auto element = ax_.element_at_point(window, x, y);
  if (!element) return std::nullopt;
  ElementDescription description = describe_element(*element);
  return std::make_pair(std::move(*element), std::move(description));
}

std::optional<FocusedSnapshot> UiContext::focused_snapshot(std::uint32_t pid) {
  auto app = ax_.element_for_process(pid);
  if (!app) return std::nullopt;
  auto focused = ax_.focused_element_within(*app);
  if (!focused) return std::nullopt;
  auto info = ax_.describe(*focused, 1u << 22);
  if (!info) return std::nullopt;
  FocusedSnapshot out{.element = *focused, .app_element = *app, .role = info->role, .label = {}, .value = {},
                      .identifier = {}, .selector = {}};
  const bool secure = info->role == ax::kSecureRole;
  out.label = ax::element_name(*info);
  if (!secure && info->value && !info->value->empty()) out.value = info->value;
  if (!info->identifier.empty()) out.identifier = info->identifier;
  out.selector = selector_for_element(*focused, out.role, out.label, *app);
  return out;
}

namespace {

std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// ordinal_under's count (its likes before it, depth first) over a walk already made; none when the walk
// cannot tell: it stopped early, never reached the element, or may have cut a value equal to the label.
std::optional<std::uint64_t> ordinal_in_walk(const computer::WalkedSubtree& walk, const platform::AccessibleRef& element,
                                             std::string_view role, std::string_view label, bool editors_only) {
  if (walk.truncated || character_count(label) >= walk.value_limit) return std::nullopt;
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < walk.elements.size(); ++i) {
    if (ax::AxService::same_element(computer::element_ref(walk.elements[i]), element)) return before;
    const std::optional<platform::AccessibleInfo>& info = i < walk.infos.size() ? walk.infos[i] : std::nullopt;
    if (!info) continue;
    if (info->role == role && ax::element_name(*info) == label && (!editors_only || ax::is_editable_text(*info))) {
      ++before;
    }
  }
  return std::nullopt;
}

}  // namespace

SelectorFields UiContext::selector_for_element(const platform::AccessibleRef& element, std::optional<std::string> role,
                                               std::optional<std::string> label, const platform::AccessibleRef& app,
                                               const computer::WalkedSubtree* walk) {
  SelectorFields out;
  auto info = ax_.describe(element, 1u << 16);
  out.role = role && !role->empty() ? *role : info ? info->role : std::string();
  if (label && !label->empty()) {
    out.label = *label;
  } else if (info) {
    // What a replay compares: its title, else its value. Never its description, which a replay never
    // reads, so a label holding one could never match and would hide an unnamed editor's place; nor an
    // editable text's value, which is what was typed: an unnamed element is found again by its role,
    // window and place (the ordinal).
    out.label = ax::element_name(*info);
  }
  if (!info || info->name.empty()) out.labeled_by = ax_.labelled_by_text(element);
  // Its place in a table: the nearest cell among it and its three nearest ancestors (a click often hits
  // the label inside a cell).
  std::optional<platform::AccessibleRef> at = element;
  for (int step = 0; step < 4 && at; ++step, at = ax_.parent_element(*at)) {
    const std::optional<platform::AccessibleCell> cell = services_.desktop->table_cell(*at);
    if (!cell) continue;
    if (cell->row) out.row = std::uint64_t(*cell->row);
    if (!cell->column_headers.empty()) {
      const platform::AccessibleRef& header = cell->column_headers.front();
      std::optional<std::string> text = ax_.read_element_attribute(header, "AXTitle");
      if (!text) text = ax_.read_element_attribute(header, "AXValue");
      out.column_header = std::move(text);
    }
    break;
  }
  if (info && !info->identifier.empty()) out.identifier = info->identifier;
  // An unnamed editor's place is counted among the unnamed editors of its role, as a replay looks for it.
  const bool editor = info && out.label.empty() && info->name.empty() && ax::is_editable_text(*info);
  std::optional<std::uint64_t> counted =
      walk ? ordinal_in_walk(*walk, element, out.role, out.label, editor) : std::nullopt;
  out.ordinal = counted ? *counted : ax_.ordinal_under(app, element, out.role, out.label, editor);
  return out;
}

std::optional<bool> UiContext::focused_is_list_item(std::uint32_t pid) {
  auto app = ax_.element_for_process(pid);
  if (!app) return std::nullopt;
  auto focused = ax_.focused_element_within(*app);
  if (!focused) return std::nullopt;
  return ax_.element_role_word(*focused) == "ListItem";
}

bool UiContext::is_actionable_role(std::string_view role) {
  static constexpr std::array<std::string_view, 13> kActionable = {
      "Tab", "Link", "Button", "Slider", "TextArea", "CheckBox", "ComboBox", "MenuItem", "TextField", "MenuButton",
      "RadioButton", "PopUpButton", "SearchField"};
  return std::find(kActionable.begin(), kActionable.end(), role) != kActionable.end();
}

std::optional<std::size_t> UiContext::caret_offset(const platform::AccessibleRef& element) {
  auto offset = services_.desktop->caret_offset(element);
  if (!offset || *offset < 0) return std::nullopt;
  return static_cast<std::size_t>(*offset);
}

computer::WalkedSubtree UiContext::walk_tree(const platform::AccessibleRef& element) {
  computer::DesktopContext desktop{.desktop = services_.desktop, .timings = {}, .show_click_ripple = {}};
  return computer::walk_element_subtree(desktop, computer::wrap_element(element));
}

std::pair<std::string, std::size_t> UiContext::tree_text(const platform::AccessibleRef& element) {
  computer::DesktopContext desktop{.desktop = services_.desktop, .timings = {}, .show_click_ripple = {}};
  std::vector<ElementRef> indexed;
  computer::WalkLimits limits;
  std::string text = computer::render_element_subtree(desktop, computer::wrap_element(element), indexed, limits,
                                                      computer::kUnlimitedBudget);
  return {std::move(text), indexed.size()};
}

namespace {

// Invisible format characters off, then full lower case.
std::string normalized_app(std::string_view name) {
  std::string kept;
  for (std::size_t at = 0; at < name.size();) {
    std::size_t length = 1;
    const std::optional<char32_t> c = decode_utf8_at(name, at, length);
    if (length == 0) length = 1;
    const bool invisible = c && ((*c >= 0x200B && *c <= 0x200F) || (*c >= 0x202A && *c <= 0x202E) ||
                                 (*c >= 0x2060 && *c <= 0x206F) || *c == 0xFEFF);
    if (!invisible) kept.append(name.substr(at, length));
    at += length;
  }
  return unicode_lowercase(kept);
}

}  // namespace

std::optional<UiContext::WindowSnapshot> UiContext::window_ocr_snapshot(std::string_view app) {
  auto windows = services_.desktop->list_windows();
  if (!windows) return std::nullopt;
  const std::string wanted = normalized_app(app);
  const platform::DesktopWindow* chosen = nullptr;
  for (const platform::DesktopWindow& window : *windows) {
    if (window.minimized) continue;
    bool named = normalized_app(window.app) == wanted;
    for (const std::string& name : window.program.names) named = named || normalized_app(name) == wanted;
    if (named) {
      chosen = &window;
      break;
    }
  }
  if (chosen == nullptr && !wanted.empty()) {
    for (const platform::DesktopWindow& window : *windows) {
      if (!window.minimized && normalized_app(window.title).find(wanted) != std::string::npos) {
        chosen = &window;
        break;
      }
    }
  }
  if (chosen == nullptr) return std::nullopt;
  auto picture = services_.desktop->capture_window(chosen->id);
  if (!picture || picture->width == 0 || picture->height == 0) return std::nullopt;
  ocr::OcrImage image{int(picture->width), int(picture->height), {}};
  image.argb.reserve(std::size_t(picture->width) * picture->height);
  for (std::size_t i = 0; i + 3 < picture->rgba.size(); i += 4) {
    image.argb.push_back(0xFF000000u | std::uint32_t(picture->rgba[i]) << 16 | std::uint32_t(picture->rgba[i + 1]) << 8 |
                         std::uint32_t(picture->rgba[i + 2]));
  }
  auto text = ocr::ocr_image_text(image);
  if (!text || trim_unicode_space(*text).empty()) return std::nullopt;
  WindowSnapshot out{ocr::truncate_long_text(std::move(*text)), std::nullopt};
  if (!chosen->title.empty()) out.title = chosen->title;
  return out;
}

ForegroundTracker::ForegroundTracker(UiContext& context, OnChange on_change)
    : context_(context), on_change_(std::move(on_change)) {}

ForegroundTracker::~ForegroundTracker() { stop(); }

std::optional<std::pair<std::uint32_t, std::string>> ForegroundTracker::poll() {
  const std::optional<std::uint32_t> pid = context_.foreground_pid();
  if (!pid || *pid == 0 || *pid == last_) return std::nullopt;
  last_ = *pid;
  std::pair<std::uint32_t, std::string> now{*pid, context_.app_name(*pid).value_or("")};
  if (on_change_) on_change_(now.first, now.second);
  return now;
}

void ForegroundTracker::start(std::chrono::milliseconds interval) {
  if (thread_.joinable()) return;
  thread_ = std::thread([this, interval] {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      poll();
      lock.lock();
      woken_.wait_for(lock, interval, [this] { return stopping_; });
    }
  });
}

void ForegroundTracker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  woken_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<ClickTarget> UiContext::click_target(double x, double y, std::uint32_t pid, std::uint32_t window) {
  std::optional<platform::AccessibleRef> app = ax_.element_from_window(window);
  if (!app && pid != 0) app = ax_.element_for_process(pid);
  if (!app) return std::nullopt;
  std::optional<platform::AccessibleRef> element = ax_.element_at_point(window, x, y);
  if (!element) return std::nullopt;
  // A label or icon stands for the control it sits in (GTK buttons draw their text as a label child);
  // kept as the answer only when no control holds it.
  std::optional<ClickTarget> decorative;
  for (int examined = 0; examined < kClickClimb; ++examined) {
    const ElementDescription description = describe_element(*element);
    if (decoration(description.role)) {
      if (!decorative) decorative = ClickTarget{description.role, description.label, *element, *app};
    } else if (!passes_through(description.role)) {
      return ClickTarget{description.role, description.label, *element, *app};
    }
    element = ax_.parent_element(*element);
    if (!element) break;
  }
  return decorative;
}

std::optional<std::string> UiContext::foreground_dialog_path() {
  auto window = services_.desktop->foreground_window();
  if (!window) return std::nullopt;
  auto top = ax_.element_from_window(*window);
  if (!top || !ax_.is_file_chooser(*top)) return std::nullopt;
  return ax_.dialog_file_path(*top);
}

std::optional<bool> UiContext::is_file_chooser_window(std::uint32_t window) {
  auto top = ax_.element_from_window(window);
  if (!top) return std::nullopt;
  return ax_.is_file_chooser(*top);
}

}  // namespace tavrin::cua::record
