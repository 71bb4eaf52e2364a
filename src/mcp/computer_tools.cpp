#include "mcp/computer_tools.hpp"

#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_schema.hpp"

namespace tavrin::mcp {
namespace {

using nlohmann::json;

json typed(const char* type) { return json{{"type", type}}; }

json typed(const char* type, const char* description) { return json{{"type", type}, {"description", description}}; }

json bounded_integer(int minimum) { return json{{"type", "integer"}, {"minimum", minimum}}; }

json string_enum(std::initializer_list<const char*> values) {
  json list = json::array();
  for (const char* value : values) list.push_back(value);
  return json{{"type", "string"}, {"enum", std::move(list)}};
}


}  // namespace

std::vector<std::string> computer_tool_names() {
  return {"computer.list_windows", "computer.launch", "computer.activate", "computer.observe",
          "computer.read_text",    "computer.clipboard", "computer.click", "computer.type",
          "computer.key",          "computer.move",   "computer.scroll",   "computer.drag"};
}

namespace {

// The tools that find, open and read windows.
void add_window_tools(std::vector<ToolDefinition>& tools) {
  tools.push_back(
      {"computer.list_windows",
       "List live desktop windows that Tavrin can target. When an app has multiple windows, choose by title/bounds "
       "and use that exact window_id. Not needed before computer.observe, which accepts an app name for an app that "
       "is already open. Use computer.* for current on-screen work; never substitute historical Timeline data for "
       "live Computer Use.",
       object_schema(json::object())});

  tools.push_back(
      {"computer.launch",
       "Launch an application only when it has no open targetable window, or activate its sole existing window. If "
       "multiple windows match, this refuses to choose: list windows and observe the exact window_id. Always call "
       "computer.observe on the returned window before any keyboard or pointer action. Editors may restore existing "
       "files or tabs; if the user asked to open an editor and type without naming an existing document, inspect the "
       "restored state and create/select a blank document before typing.",
       object_schema({{"app", typed("string", "Application name, process name, or executable identifier.")}},
                     {"app"})});

  tools.push_back({"computer.activate",
                   "Bring an exact listed desktop window to the foreground. Activation invalidates prior visual "
                   "context: call computer.observe on the returned window before typing, pressing keys, or using "
                   "pointer actions.",
                   object_schema({{"window_id", typed("integer")}}, {"window_id"})});

  tools.push_back(
      {"computer.observe",
       "Observe a live desktop window. Returns a bounded screenshot, screenshot_id, window metadata, and an indexed "
       "accessibility tree. The screenshot is attached as visual tool content. Each observation replaces the element "
       "indexes and screenshot_id of earlier ones. For open-ended GUI work, repeatedly observe, reason, act with "
       "computer.*, and verify; do not query Timeline.",
       object_schema({
           {"window_id", typed("integer", "Window id from computer.list_windows or an earlier observation. Omit to "
                                          "observe the frontmost window.")},
           {"app", typed("string",
                         "App name of an open app, or text from a window title, used when window_id is omitted. The "
                         "app's own window is chosen over a title match; a title match can belong to another app, so "
                         "check window.app in the result. Call computer.list_windows first when which window "
                         "matters.")},
           {"include_screenshot", typed("boolean", "Include a screenshot (default true).")},
           {"include_accessibility", typed("boolean", "Include the indexed accessibility tree (default true).")},
       })});

  tools.push_back(
      {"computer.read_text",
       "Read text from the latest observation. Uses the focused editor's complete accessibility value when "
       "available, otherwise OCRs the screenshot in reading order. Use this for reliable text transfer from a "
       "rendered app such as Slack, then write the chosen text with computer.clipboard instead of assuming Ctrl+C "
       "worked.",
       object_schema({{"window_id", typed("integer")},
                      {"screenshot_id", typed("string", "Screenshot id from the latest computer.observe.")}},
                     {"window_id", "screenshot_id"})});

  tools.push_back(
      {"computer.clipboard",
       "Read or write the system text clipboard and return the exact clipboard text. A write is read back and "
       "checked by Tavrin, so a separate read is not needed. For cross-app transfers, write the intended text "
       "explicitly, paste it, then compare the destination text with it before reporting success.",
       object_schema({{"action", string_enum({"read", "write"})},
                      {"text", typed("string", "Required when action is write.")}},
                     {"action"})});
}

// The tools that click, type, press, move, scroll and drag.
void add_input_tools(std::vector<ToolDefinition>& tools) {
  json click_count{{"type", "integer"}, {"minimum", 1}, {"maximum", 3}};
  json click_index = bounded_integer(0);
  click_index["description"] =
      "Accessibility index from the latest observation. When present, screenshot_id, x, and y are ignored.";
  tools.push_back(
      {"computer.click",
       "Click a live window by accessibility element_index, or by screenshot-relative x/y. For an indexed element, "
       "Tavrin falls back to a physical click at the element's on-screen center if its accessibility action is "
       "unavailable. Coordinate clicks require the screenshot_id from the latest computer.observe so stale "
       "screenshots cannot cause accidental actions. Every successful action discards the observation, so observe "
       "again before the next element_index or coordinate action.",
       object_schema({{"window_id", typed("integer")},
                      {"screenshot_id", typed("string")},
                      {"element_index", std::move(click_index)},
                      {"x", typed("number", "Screenshot-relative x coordinate. Use only when element_index is omitted.")},
                      {"y", typed("number", "Screenshot-relative y coordinate. Use only when element_index is omitted.")},
                      {"button", string_enum({"left", "right", "middle"})},
                      {"click_count", std::move(click_count)}},
                     {"window_id"})});

  tools.push_back(
      {"computer.type",
       "Type at the live caret in an exact window that has been observed since its most recent launch or "
       "activation, using an indexed accessibility element or the focused element. Never modify a restored existing "
       "document when the user asked for a new/blank one; create/select the blank document and observe it first. Set "
       "replace=true to replace the element's whole value, and submit=true to press Enter afterward. Typing discards "
       "the observation, so its element indexes and screenshot_id are invalid afterwards: observe again before the "
       "next element_index or coordinate action, or keep typing into the focused element. Confirm the result in that "
       "observation before reporting success.",
       object_schema(
           {{"window_id", typed("integer")},
            {"element_index", bounded_integer(0)},
            {"text", typed("string")},
            {"submit", typed("boolean")},
            {"replace",
             typed("boolean", "Replace the whole field value instead of inserting at the caret (default false).")}},
           {"window_id", "text"})});

  tools.push_back(
      {"computer.key",
       "Press a named key or common shortcut in an exact window that has been observed since its most recent launch "
       "or activation (for example Return, Escape, Tab, ctrl+n, ctrl+c, ctrl+f4, alt+tab, win+r). Success confirms "
       "only that the keystroke was delivered, not its application effect or clipboard contents. Confirm the result "
       "in the next observation before reporting success. The observation is discarded afterwards, so element "
       "indexes and screenshot_id are invalid until you observe again. If a shortcut changes the active "
       "document/tab, observe again before typing.",
       object_schema({{"window_id", typed("integer")}, {"element_index", bounded_integer(0)}, {"key", typed("string")}},
                     {"window_id", "key"})});

  tools.push_back({"computer.move",
                   "Move the visible system pointer to a screenshot-relative point without clicking. Use this to "
                   "hover menus or reveal controls, then observe again before the next action.",
                   object_schema({{"window_id", typed("integer")},
                                  {"screenshot_id", typed("string")},
                                  {"x", typed("number")},
                                  {"y", typed("number")}},
                                 {"window_id", "screenshot_id", "x", "y"})});

  tools.push_back(
      {"computer.scroll",
       "Scroll at a screenshot-relative point in a live window. Deltas are wheel notches (one notch is about three "
       "lines): positive delta_y scrolls down and positive delta_x scrolls right. For example, delta_y: 5 scrolls "
       "down about 15 lines. Requires the latest screenshot_id.",
       object_schema({{"window_id", typed("integer")},
                      {"screenshot_id", typed("string")},
                      {"x", typed("number")},
                      {"y", typed("number")},
                      {"delta_x", typed("integer")},
                      {"delta_y", typed("integer")}},
                     {"window_id", "screenshot_id", "x", "y", "delta_y"})});

  tools.push_back({"computer.drag",
                   "Drag between two screenshot-relative points in a live window. Requires the latest screenshot_id.",
                   object_schema({{"window_id", typed("integer")},
                                  {"screenshot_id", typed("string")},
                                  {"start_x", typed("number")},
                                  {"start_y", typed("number")},
                                  {"end_x", typed("number")},
                                  {"end_y", typed("number")}},
                                 {"window_id", "screenshot_id", "start_x", "start_y", "end_x", "end_y"})});
}

}  // namespace

std::vector<ToolDefinition> computer_tool_definitions() {
  std::vector<ToolDefinition> tools;
  tools.reserve(12);

  add_window_tools(tools);
  add_input_tools(tools);
  return tools;
}

}  // namespace tavrin::mcp
