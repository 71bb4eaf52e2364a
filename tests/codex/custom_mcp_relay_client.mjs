// Drives `Tavrin custom-mcp <SERVER_NAME>` with the official MCP SDK's stdio client. MCP_SDK_ROOT names
// the SDK's install folder, TAVRIN_PROGRAM the program. With CHECK_ENV set, the server's get-env tool must
// show TAVRIN_PROFILE_KEY and REGION_SEEN=west but no TAVRIN_ROUTER_KEY. Prints a JSON summary; exits 1
// on the first broken expectation.
const sdk = `${process.env.MCP_SDK_ROOT}/node_modules/@modelcontextprotocol/sdk/dist/esm`;
const { Client } = await import(`${sdk}/client/index.js`);
const { StdioClientTransport } = await import(`${sdk}/client/stdio.js`);

function expect(condition, what) {
  if (!condition) {
    console.error(`expectation failed: ${what}`);
    process.exit(1);
  }
}

const transport = new StdioClientTransport({
  command: process.env.TAVRIN_PROGRAM,
  args: ['custom-mcp', process.env.SERVER_NAME],
  env: process.env,
  stderr: 'inherit',
});
const client = new Client({ name: 'relay-test', version: '1.0.0' });
await client.connect(transport);

const tools = await client.listTools();
expect(tools.tools.some((t) => t.name === 'echo'), 'echo is listed');

const calls = [];
for (let i = 0; i < 16; ++i) calls.push(client.callTool({ name: 'echo', arguments: { message: `m${i}` } }));
const answers = await Promise.all(calls);
answers.forEach((answer, i) => expect(JSON.stringify(answer.content).includes(`m${i}`), `echo ${i} answered`));

const summary = { tools: tools.tools.length, echoes: answers.length };
if (process.env.CHECK_ENV) {
  const env = JSON.parse((await client.callTool({ name: 'get-env', arguments: {} })).content[0].text);
  expect(env.TAVRIN_PROFILE_KEY === process.env.TAVRIN_PROFILE_KEY, 'the profile key reaches the server');
  expect(env.REGION_SEEN === 'west', 'an ${env:...} value is expanded');
  for (const gone of ['TAVRIN_ROUTER_KEY', 'TAVRIN_HELPER_KEY', 'TAVRIN_ROUTER_CA', 'TAVRIN_EVAL_ROUTER_KEY']) {
    expect(!(gone in env), `${gone} is kept from the server`);
  }
  summary.env = true;
}
await client.close();
console.log(JSON.stringify(summary));
