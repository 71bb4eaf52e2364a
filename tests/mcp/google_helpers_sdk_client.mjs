// A drive for tests/support/mcp_sdk_client.mjs: the named Google operations of `Tavrin mcp` against a
// loopback Google. Each answer's text goes back to the test, keyed by the operation.
export default async function ({ connect, expect }) {
  const { client } = await connect();
  const execute = async (method, args) => {
    const result = await client.callTool({ name: 'tavrin.execute', arguments: { method, args } });
    expect(!result.isError, `${method}: ${result.content[0].text}`);
    return JSON.parse(result.content[0].text);
  };
  const summary = {};
  summary.triage = await execute('gmail.+triage', {});
  summary.send = await execute('gmail.+send', { to: 'bob@example.com', subject: 'Hi', body: 'Hello' });
  summary.insert = await execute('calendar.+insert', {
    summary: 'Sync', start: '2025-03-04T10:00:00Z', end: '2025-03-04T11:00:00Z',
    attendees: ['b@example.com', 'a@example.com'], meet: true,
  });
  summary.upload = await execute('drive.+upload', { file_path: process.env.UPLOAD_FILE });
  const unknown = await client.callTool({ name: 'tavrin.execute', arguments: { method: 'gmail.+archive' } });
  summary.unknown = unknown.content[0].text;
  await client.close();
  return summary;
}
