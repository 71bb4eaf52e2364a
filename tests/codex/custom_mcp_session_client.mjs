// A drive for tests/support/mcp_sdk_client.mjs: `Tavrin custom-mcp <SERVER_NAME>` in front of
// tests/fakes/fake_streamable_mcp_server.mjs. What is checked:
//   a notification the server sends on its standing GET stream, outside any answer, reaches this client;
//   once the server has forgotten the session, the next call is refused "MCP session expired";
//   the relay, whose upstream has ended with that session, then exits 0.
export default async function ({ connect, expect }) {
  const { client, transport } = await connect(['custom-mcp', process.env.SERVER_NAME]);
  // Kept before close() forgets it, to read how the relay ended.
  const relay = transport._process;
  let heard;
  const announced = new Promise((resolve) => { heard = resolve; });
  client.fallbackNotificationHandler = async (notification) => {
    if (notification.method === 'notifications/message') heard(notification.params);
  };
  // Bounded only so that a relay that loses the notification fails the drive instead of hanging it.
  let giveUp;
  const lost = new Promise((resolve) => { giveUp = setTimeout(() => resolve(undefined), 60_000); });

  const called = await client.callTool({ name: 'announce', arguments: {} });
  expect(called.content?.[0]?.text === 'announced', `announce is answered: ${JSON.stringify(called)}`);
  const note = await Promise.race([announced, lost]);
  clearTimeout(giveUp);
  expect(note?.data === 'sent on the standing stream', `the standing stream's notification arrives: ${JSON.stringify(note)}`);

  await client.callTool({ name: 'forget', arguments: {} });
  let refused;
  try {
    await client.callTool({ name: 'announce', arguments: {} });
  } catch (error) {
    refused = error;
  }
  expect(String(refused?.message).includes('MCP session expired'), `a call after the session ended: ${refused}`);

  await client.close();
  expect(relay.exitCode === 0 && relay.signalCode === null,
    `the relay exits 0 (exit ${relay.exitCode}, signal ${relay.signalCode})`);
  return { notified: true, expired: refused.code };
}
