// A drive for tests/support/mcp_sdk_client.mjs: `Tavrin mcp` against the desktop's computer-use broker,
// with the broker's own line protocol spoken beside it. BROKER_JSON names the discovery file, MODE what
// the broker is set up to do: "ready", "busy" (another holder has the desktop) or "off" (the policy switch).
import fs from 'node:fs';
import net from 'node:net';

export default async function ({ connect, expect }) {
  const text = fs.readFileSync(process.env.BROKER_JSON, 'utf8');
  const discovery = JSON.parse(text);
  expect(JSON.stringify(Object.keys(discovery)) === '["version","port","token","pid"]', `broker.json members: ${text}`);
  expect(discovery.version === 2 && /^[0-9a-f]{64}$/.test(discovery.token), 'version 2 and a 64-digit token');
  expect(text === JSON.stringify(discovery, null, 2), 'two-space pretty form');

  // One line to the broker, its one answer line back.
  function line(bytes) {
    return new Promise((resolve, reject) => {
      const socket = net.connect(discovery.port, '127.0.0.1', () => socket.write(bytes));
      let answer = '';
      socket.setEncoding('utf8');
      socket.on('data', (chunk) => { answer += chunk; });
      socket.on('end', () => resolve(answer));
      socket.on('error', reject);
    });
  }
  const request = (session, tool, args) =>
    JSON.stringify({ token: discovery.token, session_id: session, tool_name: tool, arguments: args }) + '\n';

  const mode = process.env.MODE;
  if (mode === 'ready') {
    expect(await line('   \n') === '{"error":"empty Computer Use broker request"}\n', 'a blank line');
    expect(await line('{}\n') === '{"error":"invalid Computer Use request: missing field `token`"}\n', 'no token');
    const forged = JSON.stringify({ token: 'x'.repeat(64), session_id: 's', tool_name: 'computer.observe', arguments: {} });
    expect(await line(forged + '\n') === '{"error":"Computer Use broker authentication failed"}\n', 'a forged token');
    expect(await line(request('sdk-turn', '__tavrin.begin_session', { generation: 3, requireIdle: true })) ===
           '{"result":{"started":true}}\n', 'begin');
    expect(await line(request('sdk-turn', '__tavrin.yield_desktop', {})) ===
           '{"result":{"released":true,"requireIdle":true}}\n', 'yield keeps the idle requirement');
    await line(request('sdk-turn', '__tavrin.desktop_result', { error: 'Desktop busy: another automation is using the screen' }));
    expect(await line(request('sdk-turn', '__tavrin.desktop_denial', {})) ===
           '{"result":{"error":"Desktop busy: another automation is using the screen"}}\n', 'the stored denial');
    expect(await line(request('sdk-turn', '__tavrin.end_session', { generation: 3 })) === '{"result":{"ended":true}}\n', 'end');
  }

  const { client } = await connect();
  const { tools } = await client.listTools();
  expect(tools.some((tool) => tool.name === 'computer.observe'), 'the computer tools are listed');

  const observed = await client.callTool({ name: 'computer.observe', arguments: { app: 'Notes', text: 'héllo' } });
  if (mode === 'ready') {
    expect(!observed.isError && observed.structuredContent?.seen === 'computer.observe', 'the desktop tool answered');
    expect(observed.structuredContent?.arguments?.text === 'héllo', 'arguments arrive unchanged');
    const refused = await client.callTool({ name: 'computer.click', arguments: {} });
    expect(refused.isError && refused.content[0].text === 'Error: AX error: element index 4 is absent', 'a tool failure');
  } else if (mode === 'busy') {
    expect(observed.isError && observed.content[0].text === 'Error: Desktop busy: another automation is using the screen',
           `busy: ${JSON.stringify(observed)}`);
  } else {
    expect(observed.isError && observed.content[0].text === 'Error: Computer Use is disabled in Tavrin Settings',
           `off: ${JSON.stringify(observed)}`);
  }
  return { mode };
}
