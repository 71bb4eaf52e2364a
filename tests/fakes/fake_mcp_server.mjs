// A user's own MCP server over standard streams, for the connection test: FAKE_MCP_MODE picks how it
// behaves, FAKE_MCP_PID_FILE (when set) receives the pid of a grandchild it starts, so that a test can see
// the whole tree end. FAKE_MCP_ESCAPE=1 first starts descendants that leave its process group before any
// mode runs: a child in a session of its own, and two orphans (one in its group, one in a new session); a
// test finds them by a variable of the environment they inherit.
//   legacy      refuses server/discover (-32601), answers initialize with FAKE_MCP_VERSION (default
//               2025-11-25) and lists FAKE_MCP_TOOLS tools (default 3) in pages of two
//   discover21  refuses server/discover with -32021
//   no-tools    like legacy, without a tools capability
//   silent      reads everything and answers nothing
//   no-list     like legacy, but never answers tools/list (it writes the file FAKE_MCP_LISTED_FILE instead)
//   exit        ends at once
//   env         like legacy; its one tool is named after the value of FAKE_MCP_SHOW
//   flood       like legacy, but writes notifications before each tools/list answer: FAKE_MCP_FLOOD of them
//               (default 1000), or for FAKE_MCP_FLOOD_MS milliseconds when that is set
//   huge-list   like legacy, but its tools/list answer is one line of 1,048,577 bytes or more
import { spawn, spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

const mode = process.env.FAKE_MCP_MODE ?? "legacy";
if (process.env.FAKE_MCP_ESCAPE === "1") {
  spawn("sleep", ["600"], { detached: true, stdio: "ignore" });
  // Each shell leaves its sleep behind and ends before spawnSync returns: the orphans exist from here on.
  const orphan = "sleep 600 </dev/null >/dev/null 2>&1 &";
  spawnSync("sh", ["-c", orphan], { stdio: "ignore" });
  spawnSync("setsid", ["sh", "-c", orphan], { stdio: "ignore" });
}
if (mode === "exit") process.exit(0);
if (process.env.FAKE_MCP_PID_FILE) {
  const grandchild = spawn("sleep", ["600"], { stdio: "ignore" });
  writeFileSync(process.env.FAKE_MCP_PID_FILE, String(grandchild.pid));
}
const version = process.env.FAKE_MCP_VERSION ?? "2025-11-25";
const count = Number(process.env.FAKE_MCP_TOOLS ?? "3");
const send = (message) => process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n");
// As fast as the client reads: each write that fills the pipe waits for it to drain.
const flood = async () => {
  if (mode !== "flood") return;
  const note = JSON.stringify({ jsonrpc: "2.0", method: "notifications/message", params: { data: "x".repeat(200) } }) + "\n";
  const until = process.env.FAKE_MCP_FLOOD_MS ? Date.now() + Number(process.env.FAKE_MCP_FLOOD_MS) : Infinity;
  const notes = process.env.FAKE_MCP_FLOOD_MS ? Infinity : Number(process.env.FAKE_MCP_FLOOD ?? "1000");
  for (let i = 0; i < notes && Date.now() < until; i++) {
    if (!process.stdout.write(note)) await new Promise((resolve) => process.stdout.once("drain", resolve));
  }
};

createInterface({ input: process.stdin }).on("line", async (line) => {
  if (mode === "silent") return;
  const message = JSON.parse(line);
  if (message.id === undefined) return;
  if (message.method === "server/discover") {
    send({ id: message.id, error: { code: mode === "discover21" ? -32021 : -32601, message: "unknown" } });
  } else if (message.method === "initialize") {
    const capabilities = mode === "no-tools" ? {} : { tools: {} };
    send({ id: message.id, result: { protocolVersion: version, capabilities, serverInfo: { name: "fake", version: "1" } } });
  } else if (message.method === "tools/list") {
    await flood();
    if (mode === "no-list") {
      writeFileSync(process.env.FAKE_MCP_LISTED_FILE, "listing");
      return;
    }
    if (mode === "huge-list") {
      send({ id: message.id, result: { tools: [{ name: "big", description: "d".repeat(1048576) }] } });
      return;
    }
    if (mode === "env") {
      send({ id: message.id, result: { tools: [{ name: process.env.FAKE_MCP_SHOW ?? "(unset)" }] } });
      return;
    }
    const start = Number(message.params?.cursor ?? "0");
    const tools = [];
    for (let i = start; i < Math.min(start + 2, count); i++) tools.push({ name: `tool${i}`, description: `Tool ${i}` });
    const result = { tools };
    if (start + 2 < count) result.nextCursor = String(start + 2);
    send({ id: message.id, result });
  } else {
    send({ id: message.id, error: { code: -32601, message: "Method not found" } });
  }
});
