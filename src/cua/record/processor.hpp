// The recorded-action processor: the one consumer of a recording's input events. It drops the events of
// this program, of terminals and of open file dialogs, asks the desktop what each input concerned, merges
// keystrokes into typed text and appends `RecordedAction` values to the recording's action list, one
// progress line each. Also the builders of the actions whose content accumulates over several events:
// typed text ("type"), a file picked in a file dialog ("attach") and a document's final text
// ("doc_text").
//
// Text typed into a password field is never kept: its "type" action has no text and no prior value,
// its role is "SecureTextField" and its progress line says "[redacted]". So is text whose field cannot be
// told from a password field: typed under another client's keyboard grab, while the window shows a password
// field elsewhere, or into a browser whose focused field cannot be read.
//
//   RecordingProcessor processor(queries, shared.actions, shared.progress, initial_app);
//   while (auto event = next()) processor.handle(*event);
//   processor.finish();
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "cua/recording_draft/recorded_action.hpp"
#include "cua/record/recorder.hpp"
#include "cua/record/tap.hpp"
#include "platform/computer_desktop.hpp"

namespace tavrin::cua::record {

// An accessibility element; none where the desktop could not tell.
using UiElement = std::optional<platform::AccessibleRef>;

struct FocusedField {
  platform::AccessibleRef element;
  std::string role;
  std::string label;
  std::optional<std::string> value;  // never that of a password field
  ElementSelector selector;
};

// What the processor asks of the desktop. Every query answers "absent" (null, none, empty, 0) when the
// desktop cannot tell; none reports an error. Called on the processor's task, one event at a time.
class RecorderQueries {
 public:
  virtual ~RecorderQueries() = default;
  // Below 5, this program, or a child of it.
  virtual bool is_ignored_process(std::uint32_t pid) = 0;
  // The executable's base name; empty when unknown.
  virtual std::string process_exe_name(std::uint32_t pid) = 0;
  // The file dialog in front, if one is.
  virtual UiElement find_file_dialog() = 0;
  // The absolute path the dialog shows (its folder and file name), if it makes one.
  virtual std::optional<std::string> read_dialog_path(const platform::AccessibleRef& dialog) = 0;
  // The element of the process's main window (else the desktop root).
  virtual UiElement element_for_process(std::uint32_t pid) = 0;
  virtual std::optional<ClickTarget> element_at_point(double x, double y) = 0;
  virtual ElementSelector build_element_selector(const ClickTarget& target, const platform::AccessibleRef& root) = 0;
  // The compacted accessibility tree text of a window element.
  virtual std::string window_tree_text(const platform::AccessibleRef& root) = 0;
  // A click's selector and its window's tree; a live desktop walks the window once for both.
  virtual std::pair<ElementSelector, std::string> selector_and_window_tree(const ClickTarget& target,
                                                                           const platform::AccessibleRef& root) {
    ElementSelector selector = build_element_selector(target, root);
    return {std::move(selector), window_tree_text(root)};
  }
  virtual std::size_t count_tree_elements(const platform::AccessibleRef& root) = 0;
  virtual std::optional<std::uint64_t> caret_offset_of(const platform::AccessibleRef& element) = 0;
  virtual std::optional<FocusedField> capture_focused_field(std::uint32_t pid) = 0;
  // The process's window shows a password field.
  virtual bool window_has_secure_field(std::uint32_t pid) = 0;
  virtual std::optional<bool> focused_is_list_item(std::uint32_t pid) = 0;
  virtual bool compare_elements(const platform::AccessibleRef& a, const platform::AccessibleRef& b) { return a == b; }
  // The whole text of a document element.
  virtual std::optional<std::string> document_text(const platform::AccessibleRef& element) = 0;
  // The element of a running app's main window.
  virtual UiElement app_window_element(const std::string& app) = 0;
  // A screenshot of the app's window with its recognised text, the window title as label.
  virtual std::optional<SourceCapture> capture_app_source(const std::string& app) = 0;
  // A picked or opened file's text, under the document reader's rules.
  virtual std::optional<std::string> read_source_text(const std::filesystem::path& path) = 0;
  // A bare file name resolved through the desktop's recent-file lists for the app.
  virtual std::optional<std::string> resolve_recent_file(const std::string& name, const std::string& app) = 0;
  // The file selected in the file manager's window in front.
  virtual std::optional<std::string> file_manager_selection() = 0;
  // The foreground tracker's last (app, window element).
  virtual std::optional<std::pair<std::string, platform::AccessibleRef>> foreground_snapshot() = 0;
  // The processor's clock: the actions' timestamps and the file manager's double click.
  virtual const tavrin::Clock& clock() { return real_clock(); }
  // Whether the event concerns a page that the browser channel records from inside it, which then records
  // the input itself. Without a page recording: false.
  virtual bool event_recorded_by_browser(const TapEvent& /*event*/, std::string_view /*app*/) { return false; }
  // Whether the app is the browser whose pages are being recorded, with that recording live.
  virtual bool browser_armed_for_app(std::string_view /*app*/) { return false; }
  // How many documents hold the element, itself included, counted up to 2.
  virtual int web_area_depth(const platform::AccessibleRef& /*element*/) { return 0; }
};

// Roles whose clicks are never recorded: containers.
bool is_container_role(std::string_view role);
bool is_actionable_role(std::string_view role);
bool is_document_role(std::string_view role);  // "TextArea", "WebArea"
// Roles that take typed text.
bool is_text_role(std::string_view role);
bool is_file_manager_app(std::string_view app);
// Terminals and editors whose input is the user's own business, never a workflow's.
bool is_dropped_app(std::string_view app);
// A selector that says nothing: no DOM part and no label, identifier, placeholder, url, labeledBy or
// column header with text.
bool selector_is_empty(const ElementSelector& selector);
ActionTime now_timestamp(const tavrin::Clock& clock);

// ---- Builders ----------------------------------------------------------------------------------------

// Appends under the list's lock, then gives the line to the sink (outside the lock).
void record_action(const SharedActions& actions, const ProgressSink& progress, RecordedAction action,
                   std::string line);

struct TypedTextState {
  std::string buffer;
  std::optional<std::string> role;
  std::optional<std::string> label;
  std::optional<ElementSelector> selector;
  std::optional<std::string> value_before;
  bool secure = false;  // the run of typing went to a password field: never kept
  bool into_document = false;  // the run goes to the pending document
};

// The run as the list's `typing` while it goes on: the whole action at its first characters, then only
// its text; nothing for an empty run.
void publish_typed_text(const tavrin::Clock& clock, const TypedTextState& state, const std::optional<std::string>& tree,
                        const std::string& app, const SharedActions& actions);
// One "type" action for a non-empty buffer, in place of the list's `typing`; the buffer is emptied and
// value_before taken.
void flush_typed_text(const tavrin::Clock& clock, TypedTextState& state, const std::optional<std::string>& tree, const std::string& app,
                      const SharedActions& actions, const ProgressSink& progress);

// The input is seen once the application got it, not once it shows it: a document's text may still lack
// the last keys typed when it is read, so the read looks again, `document_checks` times at most,
// `document_poll` apart, until the last typed run shows.
struct ProcessorTimings {
  int document_checks = 20;
  std::chrono::milliseconds document_poll{25};
};

struct PendingDocument {
  std::string app;
  platform::AccessibleRef element;
  bool dirty = false;
  std::optional<ElementSelector> selector;
  // The characters of the last run of typing into it, which its final text must show.
  std::string last_run;
  // The text read once the last run showed, until more is typed.
  std::optional<std::string> settled_text;
};

// Keeps the pending document current: the same element of the same app merges (dirty or'ed, a given
// selector replaces the staged one); another one replaces it and hands the previous one back.
std::optional<PendingDocument> track_document(RecorderQueries& queries, std::optional<PendingDocument>& pending,
                                                   std::string app, platform::AccessibleRef element, bool dirty,
                                                   std::optional<ElementSelector> selector);
// The document's text once its last run of typing shows, else as the last of the checks read it.
std::optional<std::string> read_document_showing(RecorderQueries& queries, const PendingDocument& document,
                                                 const ProcessorTimings& timings);
// One "doc_text" action for a handed-back document that was typed into and whose text can be read, read
// once its last typed run shows (or the checks ran out); a label that was the text becomes the final text.
void flush_document(RecorderQueries& queries, std::optional<PendingDocument> document,
                         const SharedActions& actions, const ProgressSink& progress,
                         const ProcessorTimings& timings);

struct AttachState {
  bool pending = false;  // a file dialog was seen; its "attach" is due
  std::optional<std::string> path;
  std::optional<std::filesystem::path> last_folder;
  std::string app;
};

// The one entry of the folder whose stem (and extension, when the name has one) matches the name's,
// ASCII case ignored; none for no match or several.
std::optional<std::string> resolve_in_folder(const std::filesystem::path& folder, const std::string& name);
// One "attach" action when a dialog was seen and a path captured.
void flush_attach(RecorderQueries& queries, AttachState& state, const std::string& app,
                        const std::optional<std::string>& tree, const SharedActions& actions,
                        const ProgressSink& progress);

// ---- The processor -----------------------------------------------------------------------------------

class RecordingProcessor {
 public:
  RecordingProcessor(RecorderQueries& queries, SharedActions actions, ProgressSink progress, std::string initial_app,
                     std::uint32_t own_pid, ProcessorTimings timings = {});

  void handle(const TapEvent& event);
  // The end of input: flushes typing, the pending document and an open dialog's pick, and fills the
  // current app's last tree-after.
  void finish();

  // The newest "type", "click", "attach" or "key_press" of the app gets the app window's tree as its
  // `ax_tree_after`, unless it has one.
  void fill_ax_tree_after(const std::string& app);
  // The window's recognised text when its tree is too sparse (fewer than 12 elements) to say anything.
  std::optional<SourceCapture> capture_switch_source(const std::string& app);

  const std::string& current_app() const { return current_app_; }

 private:
  void switch_app(const std::string& app, bool from_event);
  void on_click(const TapClick& click, const std::string& app);
  void on_text(const TapText& text);
  void on_key(const TapKey& key);
  // `ending_key`: the key whose press ends the run, when one does.
  void flush_typing(std::string_view ending_key = {});
  void settle_document_run(std::string_view ending_key);
  void clear_field_context();

  RecorderQueries& queries_;
  const SharedActions actions_;
  const ProgressSink progress_;
  const std::uint32_t own_pid_;
  const ProcessorTimings timings_;
  std::map<std::uint32_t, bool> ignored_;  // verdict per process id
  std::string current_app_;
  TypedTextState typed_;
  std::optional<std::string> tree_;
  std::optional<PendingDocument> document_;
  AttachState attach_;
  bool open_pending_ = false;
  struct FileManagerClick {
    std::chrono::steady_clock::time_point at;
    double x = 0;
    double y = 0;
    std::string key;
  };
  std::optional<FileManagerClick> last_file_manager_click_;
};

// Drives the processor until `next` reports the end of input, then finishes it and raises `done`. The
// queries run here, on the processor's task: each is short, and the recording's events are handled one
// at a time in order.
Task<void> process_recording_events(RecorderQueries& queries, std::function<Task<std::optional<TapEvent>>()> next,
                                    SharedActions actions, ProgressSink progress, std::string initial_app,
                                    std::shared_ptr<std::atomic<bool>> done, ProcessorTimings timings = {});

}  // namespace tavrin::cua::record
