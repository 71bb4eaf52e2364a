// 64 concurrent echo calls through `Tavrin custom-mcp <SERVER_NAME>` (an http server behind the relay)
// beside the same calls straight to the server at DIRECT_URL, in one run, ROUNDS rounds each.
// Prints {"relay_ms":..,"direct_ms":..} with the median round of each.
const sdk = `${process.env.MCP_SDK_ROOT}/node_modules/@modelcontextprotocol/sdk/dist/esm`;
const { Client } = await import(`${sdk}/client/index.js`);
const { StdioClientTransport } = await import(`${sdk}/client/stdio.js`);
const { StreamableHTTPClientTransport } = await import(`${sdk}/client/streamableHttp.js`);

async function connect(transport) {
  const client = new Client({ name: 'relay-bench', version: '1.0.0' });
  await client.connect(transport);
  return client;
}
async function median(client, rounds) {
  const times = [];
  for (let r = 0; r < rounds; ++r) {
    const start = performance.now();
    const calls = [];
    for (let i = 0; i < 64; ++i) calls.push(client.callTool({ name: 'echo', arguments: { message: `m${i}` } }));
    await Promise.all(calls);
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const rounds = Number(process.env.ROUNDS || 20);
const relay = await connect(new StdioClientTransport({
  command: process.env.TAVRIN_PROGRAM, args: ['custom-mcp', process.env.SERVER_NAME], env: process.env,
}));
const direct = await connect(new StreamableHTTPClientTransport(new URL(process.env.DIRECT_URL)));
await median(relay, 2);  // warm both paths first
await median(direct, 2);
const relay_ms = await median(relay, rounds);
const direct_ms = await median(direct, rounds);
await relay.close();
await direct.close();
console.log(JSON.stringify({ relay_ms, direct_ms }));
