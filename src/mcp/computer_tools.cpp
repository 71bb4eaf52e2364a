#include "mcp/computer_tools.hpp"

namespace tavrin::mcp {

std::vector<std::string> computer_tool_names() {
  return {"computer.list_windows", "computer.launch", "computer.activate", "computer.observe",
          "computer.read_text",    "computer.clipboard", "computer.click", "computer.type",
          "computer.key",          "computer.move",   "computer.scroll",   "computer.drag"};
}

// Their descriptions and schemas come with the computer-use tools themselves.
std::vector<ToolDefinition> computer_tool_definitions() { return {}; }

}  // namespace tavrin::mcp
