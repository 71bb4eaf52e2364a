// Lists every tool of the reference MCP server over standard streams with the official MCP SDK's client,
// the independent count the connection test is held to. MCP_SDK_ROOT names the SDK's install folder,
// SERVER_SCRIPT the server. Prints the tool names as a JSON array.
const sdk = `${process.env.MCP_SDK_ROOT}/node_modules/@modelcontextprotocol/sdk/dist/esm`;
const { Client } = await import(`${sdk}/client/index.js`);
const { StdioClientTransport } = await import(`${sdk}/client/stdio.js`);

const client = new Client({ name: "probe-check", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [process.env.SERVER_SCRIPT, "stdio"] }));
const names = [];
let cursor;
do {
  const page = await client.listTools(cursor ? { cursor } : {});
  for (const tool of page.tools) names.push(tool.name);
  cursor = page.nextCursor;
} while (cursor);
await client.close();
console.log(JSON.stringify(names));
