// A server built on the MCP TypeScript SDK's second release line, serving both protocol eras over standard
// streams, with two tools. MCP_SERVER_ROOT names the SDK's install folder.
const root = `${process.env.MCP_SERVER_ROOT}/node_modules/@modelcontextprotocol/server/dist`;
const { McpServer } = await import(`${root}/index.mjs`);
const { serveStdio } = await import(`${root}/stdio.mjs`);

serveStdio(() => {
  const server = new McpServer({ name: "sdk2-probe-peer", version: "1.0.0" }, { capabilities: { tools: {} } });
  for (const name of ["first", "second"]) {
    server.registerTool(name, { description: `The ${name} tool` }, async () => ({ content: [{ type: "text", text: name }] }));
  }
  return server;
});
