#include "cua/step_agent/tool_catalogue.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace tavrin::cua::step_agent {
namespace {

using nlohmann::json;

json param(const char* type, const char* description) { return {{"type", type}, {"description", description}}; }

json tool(const char* name, const char* description, json properties, std::initializer_list<const char*> required) {
  json parameters = {{"type", "object"}, {"properties", properties.is_null() ? json::object() : std::move(properties)}};
  if (required.size() != 0) {
    json names = json::array();
    for (const char* r : required) names.push_back(r);
    parameters["required"] = std::move(names);
  }
  return {{"type", "function"},
          {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

constexpr const char* kIndex = "The element index from the AX tree";

}  // namespace

std::vector<json> element_action_tool_definitions() {
  json source = param("string", "Set to \"window\" to OCR the current application's visible window.");
  source["enum"] = json::array({"window"});
  return {
      tool("click", "Click an element on the page by its index from the AX tree",
           {{"index", param("integer", kIndex)},
            {"target", param("string",
                             "The element you intend to click, copied from its list line — role and quoted name, e.g. "
                             "Button \"Save\". The engine verifies the index still points at this element and "
                             "refuses a mismatched click.")}},
           {"index"}),
      tool("right_click",
           "Right-click (secondary click) an element by its index from the AX tree to open its context menu",
           {{"index", param("integer", kIndex)},
            {"target", param("string",
                             "The element you intend to right-click, copied from its list line (role and quoted "
                             "name). Verified against the index before acting.")}},
           {"index"}),
      tool("type",
           "Type text into a field, or set a date on a DateTimeArea. For dates use UTC format: YYYY-MM-DD HH:MM:SS "
           "+0000",
           {{"index", param("integer", kIndex)},
            {"submit", param("boolean", "If true, submit/confirm after typing (e.g. press Enter). Default false.")},
            {"target", param("string",
                             "The field you intend to type into, copied from its list line (role and quoted name). "
                             "The engine verifies the index still points at this field and refuses a mismatched "
                             "fill.")},
            {"text", param("string", "The text to type")}},
           {"index", "text"}),
      tool("wait",
           "Wait for the page to finish loading before taking the next action. Use this when the page appears to be "
           "loading.",
           nullptr, {}),
      tool("switch_app", "Switch to a different application on this Linux desktop. The AX tree will then reflect that app's focused window.",
           {{"app_name", param("string",
                               "The application name as it appears on this Linux desktop (e.g. \"Google Chrome\", "
                               "\"Files\", \"Calendar\")")}},
           {"app_name"}),
      tool("note",
           "Save a piece of data for later use. Give it a `name` to bind it as a named value that LATER steps — even "
           "in another app — can use (it's shown back to you each step, and you can reference it in a typed value as "
           "{{note:NAME}}). Use this to carry a receipt amount, a computed total, or copied text across an app switch.",
           {{"name", param("string",
                           "Optional short key to bind the value under (e.g. \"total\", \"receipt_amount\"), so later "
                           "steps can reuse it across app boundaries.")},
            {"text", param("string", "The data to save")}},
           {"text"}),
      tool("read_text",
           "OCR — your eyes for pixels the accessibility tree can't see (a receipt image or PDF, a total rendered as a "
           "graphic, a scanned document). Provide EITHER source=\"window\" to read the current app's visible window, "
           "OR file_path to read a receipt file (image or PDF) from disk. Returns the recognized text in reading "
           "order. OCR can misread digits, so sanity-check amounts against the expected format before relying on "
           "them.",
           {{"file_path", param("string",
                                "Absolute path to a receipt file (image or PDF) to read instead of the window. Must be "
                                "inside a user documents folder (Desktop, Documents, Downloads, Pictures, or a "
                                "temporary folder).")},
            {"source", std::move(source)}},
           {}),
      tool("done",
           "Signal that the task is complete. You MUST include the answer to the user's question or the data they "
           "asked for in the answer field.",
           {{"answer", param("string", "The direct answer to the user's question or the specific data they requested.")},
            {"summary", param("string", "Brief summary of what was accomplished")}},
           {"summary", "answer"}),
  };
}

std::vector<json> step_agent_tool_definitions(bool on_web_page) {
  std::vector<json> tools = element_action_tool_definitions();
  if (on_web_page) {
    tools.push_back(tool("navigate",
                         "Navigate the browser to a URL, like typing it in the address bar. Use this to reach a page "
                         "that isn't open — e.g. the step expects a site the browser isn't on. Provide the full URL "
                         "including the https:// scheme.",
                         {{"url", param("string", "The full URL to open, including the scheme (https://…).")}},
                         {"url"}));
  }
  json direction = param("string", "Scroll direction (default down).");
  direction["enum"] = json::array({"down", "up"});
  tools.push_back(tool("think",
                       "Reason out loud BEFORE acting when a step is non-trivial — especially one that spans apps "
                       "(e.g. read a value here, switch app, enter it there). State your plan or work through what "
                       "the AX tree shows. This performs no action; follow it with a concrete tool call.",
                       {{"thought", param("string", "Your reasoning or plan for this step.")}}, {"thought"}));
  tools.push_back(tool("scroll",
                       "Scroll the current window to reveal content not shown in the AX tree (the tree may be "
                       "truncated to fit context, or the target is below the fold). Then re-read the refreshed tree.",
                       {{"direction", std::move(direction)}}, {}));
  tools.push_back(tool("read_screen",
                       "OCR the current window/page and return its on-screen text WITH click coordinates. Use this "
                       "when a control you need is in NEITHER the element list NOR resolvable by index — e.g. a day "
                       "in a custom calendar/date picker, or an option in a dropdown that isn't listed. Each result "
                       "line is `(x, y) \"text\"`; pass that x,y to click_at.",
                       nullptr, {}));
  tools.push_back(tool("click_at",
                       "Click at on-screen coordinates obtained from read_screen. Use ONLY when the target isn't in "
                       "the element list (a calendar day, a dropdown option that doesn't appear as an indexed "
                       "element). Prefer clicking by index when the element is listed.",
                       {{"x", param("number", "Horizontal coordinate from read_screen.")},
                        {"y", param("number", "Vertical coordinate from read_screen.")}},
                       {"x", "y"}));
  tools.push_back(tool("press_key",
                       "Press a single key in the current app — escape to dismiss a menu/dialog/dropdown, enter to "
                       "confirm a default action, tab / down / up to move focus or a selection. Use it when no "
                       "clickable element expresses the action (closing a stuck dropdown, confirming a dialog whose "
                       "button won't resolve).",
                       {{"key", param("string",
                                      "Key name: escape, enter, tab, up, down, left, right, pageup, pagedown, home, "
                                      "end, backspace, delete.")}},
                       {"key"}));
  tools.push_back(tool("read_field",
                       "Read an element's CURRENT full value by its index — the element list can truncate long "
                       "values. Use it to VERIFY what a field actually holds (after typing, before step_done) instead "
                       "of assuming the action landed.",
                       {{"index", param("integer", "The element index from the list.")}}, {"index"}));
  if (!on_web_page) {
    tools.push_back(tool("read_subtree",
                         "Expand a container element the clipped tree hid: returns the container's full contents with "
                         "actionable indices. Use it when the tree says elements were hidden to fit context and your "
                         "target should be inside a listed container. Act on the revealed indices immediately — they "
                         "refresh next turn.",
                         {{"index", param("integer", "The container element's index from the list.")}}, {"index"}));
  }
  tools.push_back(tool("step_done",
                       "Call this once the recorded step's intent has been achieved so deterministic replay can resume.",
                       nullptr, {}));
  return tools;
}

}  // namespace tavrin::cua::step_agent
