// A drive for tests/support/mcp_sdk_client.mjs: `Tavrin mcp`'s computer tools reach the live desktop
// through the broker of the test process. WINDOW_ID names a mousepad window of the test, MODE is "live" or
// "busy" (another holder has the desktop).
export default async function ({ connect, expect }) {
  const { client } = await connect();
  const call = (name, args) => client.callTool({ name, arguments: args });
  const windowId = Number(process.env.WINDOW_ID);
  const summary = { mode: process.env.MODE };

  if (process.env.MODE === 'busy') {
    const refused = await call('computer.observe', { window_id: windowId });
    expect(refused.isError && refused.content[0].text === 'Error: Desktop busy: another automation is using the screen',
           `busy: ${JSON.stringify(refused)}`);
    return summary;
  }
  const listed = await call('computer.list_windows', {});
  expect(!listed.isError && listed.structuredContent.windows.some((w) => w.id === windowId), `listed: ${JSON.stringify(listed)}`);
  const observed = await call('computer.observe', { window_id: windowId });
  expect(!observed.isError && observed.structuredContent.screenshot?.mimeType === 'image/jpeg', `observed: ${JSON.stringify(observed)}`);
  const typed = await call('computer.type', { window_id: windowId, text: 'héllo\nwörld' });
  expect(!typed.isError && typed.structuredContent.detail === 'Typed 11 character(s)', `typed: ${JSON.stringify(typed)}`);
  const stale = await call('computer.click', { window_id: windowId, screenshot_id: observed.structuredContent.screenshot.id, x: 5, y: 5 });
  expect(stale.isError && stale.content[0].text ===
         'Error: AX error: the latest observation did not include a screenshot; observe again', `stale: ${JSON.stringify(stale)}`);
  const launch = await call('computer.launch', { app: 'no-such-program-here' });
  expect(launch.isError && launch.content[0].text ===
         "Error: agent error: could not launch 'no-such-program-here' (not a runnable command or path)", `launch: ${JSON.stringify(launch)}`);
  const wrote = await call('computer.clipboard', { action: 'write', text: 'from the sdk ✓' });
  expect(!wrote.isError && wrote.structuredContent.characters === 14, `clipboard: ${JSON.stringify(wrote)}`);
  summary.window = observed.structuredContent.window.app;
  return summary;
}
