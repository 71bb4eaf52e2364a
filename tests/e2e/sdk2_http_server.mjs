// The same two-tool server of the MCP SDK's second release line over streamable HTTP on 127.0.0.1:PORT,
// through the SDK's own request handler (both protocol eras). MCP_SERVER_ROOT names the SDK's install folder.
import http from "node:http";

const root = `${process.env.MCP_SERVER_ROOT}/node_modules/@modelcontextprotocol/server/dist`;
const { McpServer, createMcpHandler } = await import(`${root}/index.mjs`);

const handler = createMcpHandler(() => {
  const server = new McpServer({ name: "sdk2-probe-peer", version: "1.0.0" }, { capabilities: { tools: {} } });
  for (const name of ["first", "second"]) {
    server.registerTool(name, { description: `The ${name} tool` }, async () => ({ content: [{ type: "text", text: name }] }));
  }
  return server;
});

http
  .createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const hasBody = !["GET", "HEAD"].includes(req.method);
    const request = new Request(`http://127.0.0.1${req.url}`, {
      method: req.method,
      headers: req.headers,
      body: hasBody ? Buffer.concat(chunks) : undefined,
    });
    const response = await handler.fetch(request);
    res.writeHead(response.status, Object.fromEntries(response.headers));
    if (response.body) for await (const chunk of response.body) res.write(chunk);
    res.end();
  })
  .listen(Number(process.env.PORT), "127.0.0.1");
