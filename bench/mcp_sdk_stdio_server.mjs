// The peer of the tool-call bench: the official MCP SDK's own stdio server with one tool answering a short
// text, as `Tavrin mcp` answers its permissions tool. MCP_SDK_ROOT names the SDK's install folder.
const root = `${process.env.MCP_SDK_ROOT}/node_modules/@modelcontextprotocol/sdk/dist/esm/server`;
const { McpServer } = await import(`${root}/mcp.js`);
const { StdioServerTransport } = await import(`${root}/stdio.js`);

const server = new McpServer({ name: 'bench-peer', version: '1.0.0' });
server.registerTool('cua.permissions', { description: 'Reports the desktop permissions' }, async () => ({
  content: [{ type: 'text', text: '{"accessibility":"granted","screen_recording":"granted"}' }],
}));
await server.connect(new StdioServerTransport());
