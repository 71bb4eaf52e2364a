// A drive for tests/support/mcp_sdk_client.mjs: `Tavrin custom-mcp <SERVER_NAME>`. What is checked, by the
// variables set:
//   (always, unless FILES_DIR)  echo is listed and 16 concurrent echo calls are each answered with their own text;
//   CHECK_ENV   the server's get-env tool shows TAVRIN_PROFILE_KEY and REGION_SEEN=west but none of the four
//               routing variables;
//   PROGRESS    a long-running call reports each of its steps as progress before it answers;
//   FILES_DIR   the filesystem server allows exactly that folder and reads FILES_NAME in it (FILES_TEXT);
//   STOP_PEER   after the process of that pid is killed, a call is answered -32603 "MCP upstream request failed";
//   (always)    the relay exits 0 once its standard input ends.
export default async function ({ connect, expect }) {
  const text = (answer) => answer.content.map((part) => part.text ?? '').join('');

  const { client, transport } = await connect(['custom-mcp', process.env.SERVER_NAME]);
  // Kept before close() forgets it, to read how the relay ended.
  const relay = transport._process;

  const tools = await client.listTools();
  const summary = { tools: tools.tools.length };

  if (process.env.FILES_DIR) {
    const allowed = text(await client.callTool({ name: 'list_allowed_directories', arguments: {} }));
    expect(allowed.includes(process.env.FILES_DIR), `${process.env.FILES_DIR} is allowed: ${allowed}`);
    const read = await client.callTool({
      name: 'read_text_file',
      arguments: { path: `${process.env.FILES_DIR}/${process.env.FILES_NAME}` },
    });
    expect(text(read) === process.env.FILES_TEXT, `the file reads back: ${text(read)}`);
    summary.files = true;
  } else {
    expect(tools.tools.some((t) => t.name === 'echo'), 'echo is listed');
    const calls = [];
    for (let i = 0; i < 16; ++i) calls.push(client.callTool({ name: 'echo', arguments: { message: `m${i}` } }));
    const answers = await Promise.all(calls);
    answers.forEach((answer, i) => expect(text(answer).endsWith(`m${i}`), `echo ${i} answered with its own text`));
    summary.echoes = answers.length;
  }

  if (process.env.CHECK_ENV) {
    const env = JSON.parse(text(await client.callTool({ name: 'get-env', arguments: {} })));
    expect(env.TAVRIN_PROFILE_KEY === process.env.TAVRIN_PROFILE_KEY, 'the profile key reaches the server');
    expect(env.REGION_SEEN === 'west', 'an ${env:...} value is expanded');
    for (const gone of ['TAVRIN_ROUTER_KEY', 'TAVRIN_HELPER_KEY', 'TAVRIN_ROUTER_CA', 'TAVRIN_EVAL_ROUTER_KEY']) {
      expect(process.env[gone] !== undefined, `${gone} is set for the relay`);
      expect(!(gone in env), `${gone} is kept from the server`);
    }
    summary.env = true;
  }

  if (process.env.PROGRESS) {
    const seen = [];
    // The SDK hands notifications on a later tick than answers: steps that arrive in one read with the
    // answer (on a loaded machine) find their handler gone and reach onerror instead. They still count, in
    // the order they came.
    const late = /^Received a progress notification for an unknown token: (.*)$/;
    const reported = client.onerror;
    client.onerror = (error) => {
      const match = late.exec(String(error?.message));
      if (match) seen.push(JSON.parse(match[1]).params.progress);
      else reported?.(error);
    };
    const done = await client.callTool(
      { name: 'trigger-long-running-operation', arguments: { duration: 0.2, steps: 4 } },
      undefined,
      { onprogress: (progress) => seen.push(progress.progress) },
    );
    expect(text(done).includes('completed'), `the operation completes: ${text(done)}`);
    // Late steps are handed on after the answer: wait for the tick that brings them.
    await new Promise((resolve) => setImmediate(resolve));
    client.onerror = reported;
    expect(seen.length === 4 && seen.every((step, i) => step === i + 1), `the steps are reported in order: ${JSON.stringify(seen)}`);
    summary.progress = seen.length;
  }

  if (process.env.STOP_PEER) {
    process.kill(Number(process.env.STOP_PEER), 'SIGKILL');
    let refused;
    try {
      await client.callTool({ name: 'echo', arguments: { message: 'after' } });
    } catch (error) {
      refused = error;
    }
    expect(refused?.code === -32603, `a call after the peer stopped is refused -32603: ${refused}`);
    expect(String(refused?.message).includes('MCP upstream request failed'), `with the relay's text: ${refused}`);
    summary.stopped = true;
  }

  await client.close();
  expect(relay.exitCode === 0 && relay.signalCode === null,
    `the relay exits 0 at the end of its input (exit ${relay.exitCode}, signal ${relay.signalCode})`);
  return summary;
}
