// Runs one drive of the built program with the official MCP SDK's stdio client: `node mcp_sdk_client.mjs
// DRIVE`. DRIVE is a module whose default export is given { connect, expect } and resolves to a summary,
// printed as one JSON line. MCP_SDK_ROOT names the folder the SDK was installed into, TAVRIN_PROGRAM the program;
// the drive reads what else it needs from the environment. Exits 1 on the first broken expectation.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const sdk = `${process.env.MCP_SDK_ROOT}/node_modules/@modelcontextprotocol/sdk/dist/esm`;
const { Client } = await import(`${sdk}/client/index.js`);
const { StdioClientTransport } = await import(`${sdk}/client/stdio.js`);

function expect(condition, what) {
  if (!condition) {
    console.error(`expectation failed: ${what}`);
    process.exit(1);
  }
}

const drivePath = process.argv[2];
const clients = [];

// A client of a fresh `Tavrin <args>`, initialised. Whatever the drive leaves open is closed after it.
async function connect(args = ['mcp']) {
  const transport = new StdioClientTransport({
    command: process.env.TAVRIN_PROGRAM,
    args,
    env: { ...process.env },
    stderr: 'inherit',
  });
  const client = new Client({ name: `tavrin-${path.basename(drivePath, '.mjs')}`, version: '1.0.0' });
  await client.connect(transport);
  clients.push(client);
  return { client, transport };
}

const drive = await import(pathToFileURL(path.resolve(drivePath)).href);
const summary = await drive.default({ connect, expect });
for (const client of clients) await client.close();
console.log(JSON.stringify(summary));
process.exit(0);
