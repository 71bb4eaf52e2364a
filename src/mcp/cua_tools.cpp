#include "mcp/cua_tools.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace tavrin::mcp {
namespace {

using nlohmann::json;

json cua_schema(json properties) { return json{{"type", "object"}, {"properties", std::move(properties)}}; }

json cua_text_property(const char* description) { return json{{"type", "string"}, {"description", description}}; }

}  // namespace

std::vector<ToolDefinition> cua_tool_definitions() {
  std::vector<ToolDefinition> tools;
  tools.reserve(6);
  tools.push_back({"cua.list_workflows",
                   "List saved Show & Repeat workflows. Returns exact file stems plus human display titles; use this "
                   "before replaying unless the user gave an exact listed stem.",
                   cua_schema(json::object())});

  json replay = cua_schema(
      {{"name", cua_text_property("Exact saved workflow stem or display title from cua.list_workflows.")},
       {"context", cua_text_property("Optional instructions to modify how the workflow is replayed.")}});
  replay["required"] = json::array({"name"});
  tools.push_back(
      {"cua.replay",
       "Replay a saved Show & Repeat workflow. The workflow must already exist; call cua.list_workflows first and "
       "pass an exact listed stem or display title. If the requested workflow/skill is not listed, do not guess a "
       "name; tell the user it has not been recorded yet or call cua.record to create it while the user performs it. "
       "Pass optional context to modify the replay in one call (e.g. 'convert number words to digit keys') instead "
       "of re-recording.",
       std::move(replay)});

  json remove = cua_schema({{"name", json{{"type", "string"}}}});
  remove["required"] = json::array({"name"});
  tools.push_back({"cua.delete_workflow", "Delete a saved workflow.", std::move(remove)});

  tools.push_back({"cua.permissions",
                   "Report CUA capability status (on Linux nothing is granted per application: computer use works "
                   "through the X display, its XTest extension and the AT-SPI accessibility bus).",
                   cua_schema(json::object())});
  tools.push_back({"cua.request_permissions",
                   "Prompt for any missing CUA permissions (on Linux there is nothing to prompt for; answers like "
                   "cua.permissions).",
                   cua_schema(json::object())});
  tools.push_back(
      {"cua.record",
       "Show & repeat: record the user's actions (clicks, typing, app switches) into a repeatable saved workflow. Use "
       "when the user says 'learn this workflow', 'watch me do this', 'record my workflow', or similar. Recording "
       "continues until the USER stops it, by picking 'Stop Recording' from the Tavrin tray icon, or by pressing the stop hotkey \u2014 do not try to stop it yourself. This call blocks until "
       "the user stops, then returns the saved workflow name.",
       cua_schema({{"name", cua_text_property("Optional workflow name.")},
                   {"context", cua_text_property("Optional task description for synthesis.")}})});
  return tools;
}

}  // namespace tavrin::mcp
