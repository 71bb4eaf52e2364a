// The recorded-workflow tools, every agent tool whose name begins "cua.": list, record, replay and delete
// saved workflows, and the two permission probes. One handler serves both roads (the `mcp` mode and the
// desktop's invoke_tool). Recording and replay run the program itself in its session modes
// (`--cua-record`, `--cua-replay`), after asking the computer-use broker to yield the desktop; the child's
// plain output lines reach this process's standard error as "[cua] " lines, its marker lines the tool.
//
//   ToolOutcome listed = co_await handle_cua_tool(env, "cua.list_workflows", json::object(), signal);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "mcp/tool_env.hpp"
#include "mcp/tool_types.hpp"

namespace tavrin::mcp {

// The six names the handler serves, in no particular order.
bool is_cua_tool_name(std::string_view name);

// One call: cancelled already → "Tool call cancelled"; the desktop hand-off for cua.record and cua.replay;
// then the tool. Everything the call starts is bound to a child of `signal`, fired when the call ends.
Task<ToolOutcome> handle_cua_tool(ToolEnv env, std::string name, nlohmann::json arguments,
                                  std::optional<CancellationSignal> signal);

// Takes one output line of a session child.
using CuaLineSink = std::function<void(const std::string&)>;
// Writes "[cua] " and the line to standard error, known secret patterns redacted.
CuaLineSink cua_line_sink();

// Runs env.session_program (the running executable when empty) with `args`, the child environment of the
// mode (passing on env.model_road's helper road when it has one) and without the router keys, its output
// piped and its standard error inherited. Every output line is kept; those not beginning "@@TAVRIN_" also
// go to `sink`. Fails with "Tool call cancelled" (the child
// stopped), "cua subprocess exited with <status>", "no child stdout", or the start's own text.
Task<Result<std::vector<std::string>>> run_cua_subprocess(const ToolEnv& env, std::vector<std::string> args,
                                                          CuaLineSink sink, CancellationSignal token);

}  // namespace tavrin::mcp
