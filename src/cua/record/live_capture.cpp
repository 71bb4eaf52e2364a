#include "cua/record/live_capture.hpp"

#include <functional>

#include "cua/computer/live.hpp"
#include "cua/ocr/vision.hpp"
#include "cua/record/recents.hpp"
#include "cua/record/tap.hpp"
#include "platform/x11/x11_desktop.hpp"

namespace tavrin::cua::record {

namespace {

// How far the secure-field look goes into a window.
constexpr std::size_t kTreeElementLimit = 400;
constexpr int kTreeDepthLimit = 14;
// A window with fewer elements than this says too little on its own.
constexpr std::size_t kSparseTreeLimit = 12;

// Depth first from `root` (root included), `visit` answering whether to go on.
void walk_tree(ax::AxService& ax, const platform::AccessibleRef& root, std::size_t limit,
               const std::function<bool(const platform::AccessibleRef&, int depth)>& visit) {
  std::size_t seen = 0;
  std::function<bool(const platform::AccessibleRef&, int)> descend = [&](const platform::AccessibleRef& element,
                                                                          int depth) {
    if (seen++ >= limit || !visit(element, depth)) return false;
    if (depth >= kTreeDepthLimit) return true;
    for (const platform::AccessibleRef& child : ax.child_elements(element)) {
      if (!descend(child, depth + 1)) return false;
    }
    return true;
  };
  (void)descend(root, 0);
}

// The recorded selector of what the desktop tells of an element; empty texts stay absent.
ElementSelector element_selector(SelectorFields fields) {
  const auto text = [](std::string value) { return value.empty() ? std::nullopt : std::optional(std::move(value)); };
  return ElementSelector{.role = text(std::move(fields.role)),
                         .label = text(std::move(fields.label)),
                         .identifier = std::move(fields.identifier),
                         .placeholder = std::move(fields.placeholder),
                         .url = std::move(fields.url),
                         .labeled_by = std::move(fields.labeled_by),
                         .column_header = std::move(fields.column_header),
                         .row = fields.row,
                         .caret_offset = std::nullopt,
                         .ordinal = fields.ordinal,
                         .dom = std::nullopt};
}

Task<std::optional<TapEvent>> next_event(std::shared_ptr<TapQueue> queue) {
  auto popping = [queue] { return queue->pop(); };
  co_return co_await run_blocking(std::move(popping));
}

Task<void> run_live_processor(std::shared_ptr<DesktopQueries> queries, std::shared_ptr<TapQueue> queue,
                              RecorderShared shared, std::string initial_app, ProcessorTimings timings) {
  auto next = [queue] { return next_event(queue); };
  Task<void> processing = process_recording_events(*queries, next, shared.actions, shared.progress,
                                                   std::move(initial_app), shared.processing_done, timings);
  co_await std::move(processing);
}

}  // namespace

bool DesktopQueries::is_ignored_process(std::uint32_t pid) { return context_->is_excluded_process(pid); }

std::string DesktopQueries::process_exe_name(std::uint32_t pid) { return context_->app_name(pid).value_or(""); }

UiElement DesktopQueries::find_file_dialog() {
  auto& ax = context_->ax();
  auto window = ax.desktop().foreground_window();
  if (!window) return std::nullopt;
  auto top = ax.element_from_window(*window);
  if (!top || !ax.is_file_chooser(*top)) return std::nullopt;
  return top;
}

std::optional<std::string> DesktopQueries::read_dialog_path(const platform::AccessibleRef& dialog) {
  auto path = context_->ax().dialog_file_path(dialog);
  if (!path || !std::filesystem::path(*path).is_absolute()) return std::nullopt;
  return path;
}

UiElement DesktopQueries::element_for_process(std::uint32_t pid) { return context_->ax().element_for_process(pid); }

// The fallbacks for a click that hit nothing readable look into the window in front, which may be this
// program's own: nothing of its windows (a chat, a key) goes into a recording.
bool DesktopQueries::front_window_is_ours(std::uint32_t window) {
  const std::optional<std::uint32_t> pid = context_->ax().desktop().window_pid(window);
  return pid && context_->is_excluded_process(*pid);
}

std::optional<ClickTarget> DesktopQueries::element_at_point(double x, double y) {
  auto& ax = context_->ax();
  auto window = ax.desktop().foreground_window();
  if (!window || front_window_is_ours(*window)) return std::nullopt;
  auto hit = context_->describe_element_at(x, y, *window);
  if (!hit) return std::nullopt;
  ClickTarget target;
  target.element = hit->first;
  target.role = hit->second.role;
  target.label = hit->second.label;
  if (auto top = ax.element_from_window(*window)) target.app_element = *top;
  return target;
}

ElementSelector DesktopQueries::build_element_selector(const ClickTarget& target, const platform::AccessibleRef& root) {
  return element_selector(context_->selector_for_element(target.element, target.role, target.label, root));
}

std::pair<ElementSelector, std::string> DesktopQueries::selector_and_window_tree(const ClickTarget& target,
                                                                                const platform::AccessibleRef& root) {
  const computer::WalkedSubtree walk = context_->walk_tree(root);
  ElementSelector selector =
      element_selector(context_->selector_for_element(target.element, target.role, target.label, root, &walk));
  return {std::move(selector), computer::compact_tree_text(walk.text)};
}

std::string DesktopQueries::window_tree_text(const platform::AccessibleRef& root) {
  return computer::compact_tree_text(context_->tree_text(root).first);
}

std::size_t DesktopQueries::count_tree_elements(const platform::AccessibleRef& root) {
  std::size_t count = 0;
  // Only whether the tree is sparse matters: the walk stops once it is not.
  walk_tree(context_->ax(), root, kSparseTreeLimit, [&](const platform::AccessibleRef&, int) {
    ++count;
    return true;
  });
  return count;
}

std::optional<std::uint64_t> DesktopQueries::caret_offset_of(const platform::AccessibleRef& element) {
  auto offset = context_->caret_offset(element);
  if (!offset) return std::nullopt;
  return static_cast<std::uint64_t>(*offset);
}

std::optional<FocusedField> DesktopQueries::capture_focused_field(std::uint32_t pid) {
  auto snapshot = context_->focused_snapshot(pid);
  if (!snapshot) return std::nullopt;
  FocusedField field;
  field.element = snapshot->element;
  field.role = snapshot->role;
  field.label = snapshot->label;
  field.value = snapshot->value;
  field.selector = element_selector(snapshot->selector);
  return field;
}

bool DesktopQueries::window_has_secure_field(std::uint32_t pid) {
  auto root = context_->ax().element_for_process(pid);
  if (!root) return false;
  bool found = false;
  walk_tree(context_->ax(), *root, kTreeElementLimit, [&](const platform::AccessibleRef& element, int) {
    found = context_->ax().element_role_word(element) == ax::kSecureRole;
    return !found;
  });
  return found;
}

std::optional<bool> DesktopQueries::focused_is_list_item(std::uint32_t pid) { return context_->focused_is_list_item(pid); }

std::optional<std::string> DesktopQueries::document_text(const platform::AccessibleRef& element) {
  return context_->ax().read_element_attribute(element, "AXValue");
}

UiElement DesktopQueries::app_window_element(const std::string& app) {
  auto& ax = context_->ax();
  auto windows = ax.desktop().list_windows();
  if (!windows) return std::nullopt;
  for (const platform::DesktopWindow& window : *windows) {
    if (window.pid && context_->app_name(*window.pid) == app) return ax.element_from_window(window.id);
  }
  return std::nullopt;
}

std::optional<SourceCapture> DesktopQueries::capture_app_source(const std::string& app) {
  auto snapshot = context_->window_ocr_snapshot(app);
  if (!snapshot) return std::nullopt;
  return SourceCapture{.text = std::move(snapshot->text), .label = std::move(snapshot->title)};
}

// The document reader the agent reads files with: secret files refused, PDFs and images read too, the
// text cut to what an action keeps.
std::optional<std::string> DesktopQueries::read_source_text(const std::filesystem::path& path) {
  Result<std::string> text = ocr::read_file_text(path, std::nullopt);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> DesktopQueries::resolve_recent_file(const std::string& name, const std::string& app) {
  return resolve_from_recent_lists(name, app, {});
}

// No file manager's selection is read on this desktop.
std::optional<std::string> DesktopQueries::file_manager_selection() { return std::nullopt; }

bool DesktopQueries::event_recorded_by_browser(const TapEvent& event, std::string_view app) {
  return browser_ && in_armed_browser_page(*context_, event, app, *browser_, clock_->monotonic_now());
}

bool DesktopQueries::browser_armed_for_app(std::string_view app) {
  return browser_ && browser_recently_active(app, *browser_, clock_->monotonic_now());
}

int DesktopQueries::web_area_depth(const platform::AccessibleRef& element) {
  return record::web_area_depth(context_->ax(), element);
}

std::string DesktopQueries::foreground_app() {
  auto pid = context_->foreground_pid();
  if (!pid || context_->is_excluded_process(*pid)) return "";
  return context_->app_name(*pid).value_or("");
}

std::optional<std::pair<std::string, platform::AccessibleRef>> DesktopQueries::foreground_snapshot() {
  if (!foreground_) return std::nullopt;
  return foreground_->get();
}

std::optional<ForegroundApp> probe_foreground_app(UiContext& context) {
  auto pid = context.foreground_pid();
  if (!pid || context.is_excluded_process(*pid)) return std::nullopt;
  auto app = context.app_name(*pid);
  auto element = context.ax().element_for_process(*pid);
  if (!app || !element) return std::nullopt;
  return std::make_pair(*app, *element);
}

namespace {

// The tap goes before the context its thread asks.
struct ListeningTap {
  std::shared_ptr<UiContext> context;
  std::unique_ptr<RecordingTap> tap;
};

}  // namespace

CaptureFactory live_capture(LiveCaptureOptions options) {
  return [options](const RecorderShared& shared) {
    // The tap thread and the processor each ask the desktop through a connection of their own.
    platform::x11::X11DesktopOptions desktop_options;
    desktop_options.display = options.display;
    desktop_options.accessibility_buses = options.accessibility_buses;
    auto tap_desktop = platform::x11::open_x11_desktop(desktop_options);
    auto processor_desktop = platform::x11::open_x11_desktop(desktop_options);
    // A recording that could not tell what was clicked or typed into would replay nothing: refused.
    if (!tap_desktop || !processor_desktop) return CaptureRun{.refused = std::string(kNeedsDisplayText)};
    const platform::atspi::AtspiBuses buses =
        options.accessibility_buses.value_or(platform::atspi::atspi_buses_from_environment());
    if (!platform::atspi::accessibility_bus_reachable(buses, desktop_options.timings.accessibility.call_timeout)) {
      return CaptureRun{.refused = std::string(kNeedsAccessibilityText)};
    }

    auto queue = std::make_shared<TapQueue>();
    auto tap_context = std::make_shared<UiContext>(UiContextServices{.desktop = *tap_desktop});
    auto context = std::make_shared<UiContext>(UiContextServices{.desktop = *processor_desktop});
    // Written by the browser page task, read by the processor to leave the pages' input to it.
    auto browser_state = options.browser ? std::make_shared<BrowserRecordingState>() : nullptr;
    auto foreground = std::make_shared<ForegroundSlot>();
    auto queries = std::make_shared<DesktopQueries>(context, browser_state, options.clock, foreground);
    std::string initial_app = queries->foreground_app();
    // Opened here rather than on the tap thread, so that the recording starts only once the X server
    // records: input sent as soon as the start has answered is in the draft.
    auto tap = std::make_shared<ListeningTap>();
    tap->context = tap_context;
    Result<std::unique_ptr<RecordingTap>> opened = RecordingTap::start(
        {.display = options.display, .poll_interval = options.tap_poll, .context = tap_context.get()}, queue,
        shared.stop_requested, shared.shutdown);
    if (opened) tap->tap = std::move(*opened);
    CaptureRun run;
    run.tap = [shared, tap] {
      if (tap->tap) {
        tap->tap->join();
        return;
      }
      // The queue is closed already: the recording waits for its stop and ends empty.
      while (!shared.shutdown->load() && !shared.stop_requested->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    run.processor = [queries, queue, shared, initial_app, timings = options.processing] {
      return run_live_processor(queries, queue, shared, initial_app, timings);
    };
    // The tracker asks the desktop through a connection of its own, one question at a time.
    if (auto desktop = platform::x11::open_x11_desktop(desktop_options)) {
      auto tracker_context = std::make_shared<UiContext>(UiContextServices{.desktop = *desktop});
      run.foreground = [shared, foreground, tracker_context, poll = options.foreground_poll] {
        ForegroundProbe probe = [tracker_context] { return probe_foreground_app(*tracker_context); };
        return track_foreground_app(shared.shutdown, foreground, std::move(probe), poll);
      };
    }
    if (options.browser) {
      // The page task asks the desktop through a connection of its own as well.
      std::shared_ptr<UiContext> browser_context;
      if (auto desktop = platform::x11::open_x11_desktop(desktop_options)) {
        browser_context = std::make_shared<UiContext>(UiContextServices{.desktop = *desktop});
      }
      run.browser = [browser = options.browser, shared, browser_context, browser_state] {
        auto foreground_app = [browser_context]() -> std::string {
          if (!browser_context) return "";
          auto pid = browser_context->foreground_pid();
          return pid ? browser_context->app_name(*pid).value_or("") : "";
        };
        return browser(shared, std::move(foreground_app), browser_state);
      };
    }
    return run;
  };
}

}  // namespace tavrin::cua::record
