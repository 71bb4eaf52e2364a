// A drive for tests/support/mcp_sdk_client.mjs: the recorded-workflow tools of `Tavrin mcp` as the agent
// runtime calls them. A recording runs until its stop file appears, a replay answers its outcome, a second
// replay waits on the model while another client's replay is refused the desktop, a stop file ends the
// waiting one, and the recorded workflow is deleted. IPC_DIR names the account's session control folder,
// SAVED the saved workflow that is not recorded here.
import fs from 'node:fs';
import path from 'node:path';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const long = { timeout: 600000 };

export default async function ({ connect, expect }) {
  const ipc = process.env.IPC_DIR;
  const { client } = await connect();
  const answer = (result, what) => {
    expect(!result.isError, `${what}: ${JSON.stringify(result.content)}`);
    return JSON.parse(result.content[0].text);
  };
  const call = async (name, args) => client.callTool({ name, arguments: args }, undefined, long);

  const before = answer(await call('cua.list_workflows', {}), 'the first listing');
  expect(JSON.stringify(before.workflows) === JSON.stringify([process.env.SAVED]), 'the saved workflow is listed');

  // Stop is asked, as the tray asks it, until the recording ends: a stop asked before the session watches
  // for one is cleared when it starts.
  let ended = null;
  call('cua.record', { name: 'weekly-note', context: 'weekly note' }).then((result) => { ended = result; });
  while (ended === null) {
    if (fs.existsSync(path.join(ipc, 'tavrin-record-active.lock'))) {
      fs.writeFileSync(path.join(ipc, 'tavrin-record-stop'), 'stop', { mode: 0o600 });
    }
    await sleep(20);
  }
  const recorded = answer(ended, 'the recording').workflow;

  const listed = answer(await call('cua.list_workflows', {}), 'the second listing');
  expect(listed.workflows.includes(recorded), `${recorded} is listed after recording`);
  expect(listed.items.some((item) => item.stem === recorded), 'with its item');

  const replayed = answer(await call('cua.replay', { name: recorded }), 'the replay');
  expect(typeof replayed.answer === 'string' && Number.isInteger(replayed.runId) && replayed.stopped === false,
         `the replay's answer: ${JSON.stringify(replayed)}`);

  // A workflow without a step list goes to the automation agent, whose model holds its answer: the replay
  // keeps the lease until it is stopped.
  const runFile = path.join(ipc, 'automation-replay.run');
  let settled = null;
  call('cua.replay', { name: process.env.SAVED }).then((result) => { settled = result; });
  while (settled === null && (!fs.existsSync(runFile) || fs.readFileSync(runFile, 'utf8') === String(replayed.runId))) {
    await sleep(10);
  }
  expect(settled === null, `the second replay holds the lease: ${JSON.stringify(settled?.content)}`);
  const other = await connect();
  const busy = await other.client.callTool({ name: 'cua.replay', arguments: { name: recorded } });
  expect(busy.isError && busy.content[0].text === 'Error: Desktop busy: another automation is using the screen',
         `a replay under the held lease: ${JSON.stringify(busy.content)}`);
  // The lease is taken before the session starts, and the session clears an earlier stop: asked until it ends.
  while (settled === null) {
    fs.writeFileSync(path.join(ipc, 'tavrin-replay-stop'), 'stop', { mode: 0o600 });
    await sleep(20);
  }
  const stopped = answer(settled, 'the stopped replay');
  expect(stopped.stopped === true && stopped.answer === 'Stopped by user', `the stop: ${JSON.stringify(stopped)}`);

  const deleted = answer(await call('cua.delete_workflow', { name: recorded }), 'the deletion');
  expect(deleted.status === 'deleted', 'deleted');
  const after = answer(await call('cua.list_workflows', {}), 'the last listing');
  expect(!after.workflows.includes(recorded), 'the deleted workflow is gone');
  return { recorded, replayed: replayed.runId, stopped: stopped.runId, answer: replayed.answer };
}
