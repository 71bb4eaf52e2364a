// A drive for tests/support/mcp_sdk_client.mjs: `Tavrin mcp` initialised, its tools listed and called,
// calls aborted, its queue filled, and the mode ended by closing its input. BROKER_FIFO names the pipe on
// which the test's broker says that it holds a request.
import fs from 'node:fs';
import net from 'node:net';

export default async function ({ connect, expect }) {
  // Each line on the pipe is one request the broker now holds.
  const held = [];
  let waiting = null;
  // Read through the event loop, not the file thread pool: a read blocked there on the pipe, which the
  // test keeps open, would hold up the process's exit.
  const pipe = new net.Socket({
    fd: fs.openSync(process.env.BROKER_FIFO, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK),
    readable: true,
    writable: false,
  });
  pipe.setEncoding('utf8');
  let pending = '';
  pipe.on('data', (chunk) => {
    pending += chunk;
    let end;
    while ((end = pending.indexOf('\n')) >= 0) {
      held.push(pending.slice(0, end));
      pending = pending.slice(end + 1);
      if (waiting) waiting();
    }
  });
  async function nextHeld(count) {
    while (held.length < count) await new Promise((resolve) => { waiting = resolve; });
  }

  const { client, transport } = await connect();
  const child = transport._process;
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const { tools } = await client.listTools();
  const names = tools.map((tool) => tool.name);
  for (const name of ['computer.observe', 'scheduled.list', 'web_search', 'cua.permissions']) {
    expect(names.includes(name), `${name} is listed`);
  }

  const observed = await client.callTool({ name: 'computer.observe', arguments: { app: 'Notes' } });
  expect(!observed.isError && observed.structuredContent?.seen === 'computer.observe', 'a result from the broker');
  const refused = await client.callTool({ name: 'computer.click', arguments: {} });
  expect(refused.isError && refused.content[0].text === 'Error: Element not found', 'a failure result');
  const unknown = await client.callTool({ name: 'no.such.tool', arguments: {} });
  expect(unknown.isError && unknown.content[0].text === 'Error: Unknown tool: no.such.tool', 'an unknown tool');
  const permissions = await client.callTool({ name: 'cua.permissions', arguments: {} });
  expect(!permissions.isError && permissions.structuredContent === undefined, 'the workflow handler answers');

  // A running call is aborted: the broker sees its connection close and the call queued behind it runs.
  const first = new AbortController();
  const aborted = client.callTool({ name: 'computer.scroll', arguments: { n: 1 } }, undefined, { signal: first.signal });
  await nextHeld(1);
  const queued = client.callTool({ name: 'computer.observe', arguments: { after: 'abort' } });
  first.abort();
  let abortError = null;
  try { await aborted; } catch (error) { abortError = error; }
  expect(abortError !== null, 'the aborted call rejects');
  const afterAbort = await queued;
  expect(!afterAbort.isError && afterAbort.structuredContent?.arguments?.after === 'abort', 'the queued call ran');

  // One call runs and 32 wait; the next one is refused at once. Then every held call is aborted.
  const controllers = [];
  const calls = [];
  for (let i = 0; i < 33; ++i) {
    const controller = new AbortController();
    controllers.push(controller);
    calls.push(client.callTool({ name: 'computer.scroll', arguments: { n: 100 + i } }, undefined,
                               { signal: controller.signal, timeout: 600000 }).catch((error) => error));
    if (i === 0) await nextHeld(2);
  }
  const full = await client.callTool({ name: 'computer.observe', arguments: {} });
  expect(full.isError && full.content[0].text.startsWith('Error: MCP tool queue is temporarily full'), 'the queue is full');
  // The waiting calls first, so that none of them starts once the running one is gone.
  for (const controller of controllers.slice(1).reverse()) controller.abort();
  controllers[0].abort();
  await Promise.all(calls);

  // Closing the input ends the mode by itself.
  child.stdin.end();
  const status = await exited;
  await client.close();
  expect(status.code === 0 && status.signal === null, `the mode exits 0 on its own (${JSON.stringify(status)})`);
  pipe.destroy();
  return { tools: names.length, held: held.length };
}
