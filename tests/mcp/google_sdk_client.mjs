// A drive for tests/support/mcp_sdk_client.mjs: the Google tools of `Tavrin mcp` against a loopback Google.
// MODE "online" lists, pages, refuses and fails through the API; MODE "offline" (Google gone) describes a
// method from the cached Discovery document alone.
export default async function ({ connect, expect }) {
  const { client } = await connect();
  const call = (name, args) => client.callTool({ name, arguments: args });
  const text = (result) => result.content[0].text;
  const summary = {};

  if (process.env.MODE === 'offline') {
    const schema = await call('tavrin.schema', { method: 'gmail.users.messages.list' });
    expect(!schema.isError, `the cached document serves: ${text(schema)}`);
    const described = JSON.parse(text(schema));
    summary.id = described.id;
    summary.pageToken = described.parameters.pageToken;
    await client.close();
    return summary;
  }

  const listed = await call('tavrin.list_tools', {});
  expect(!listed.isError, `tavrin.list_tools answers: ${text(listed)}`);
  summary.services = JSON.parse(text(listed)).services.map((s) => `${s.name}:${s.status}`);

  const pages = await call('tavrin.execute', {
    method: 'gmail.users.messages.list', params: { userId: 'me' }, paginate: true, max_pages: 3,
  });
  expect(!pages.isError, `the pages come back: ${text(pages)}`);
  summary.pages = JSON.parse(text(pages)).map((page) => page.messages[0].id);

  const refusals = [
    [{ method: 'gmail.users.messages.list', params: [] }, "Error: 'params' must be a JSON object"],
    [{ method: 'gmail.users.messages.insert', params: { userId: 'me' } },
      "Error: Method 'users.messages.insert' requires scopes outside the current 'gmail' auth bundle"],
    [{ method: 'gmail.users.messages.get', params: { userId: 'me', id: 'nope' } },
      'Error: Google API error 404: Requested entity was not found.'],
  ];
  for (const [args, expected] of refusals) {
    const refused = await call('tavrin.execute', args);
    expect(refused.isError && text(refused) === expected, `${args.method}: ${text(refused)}`);
  }
  await client.close();
  return summary;
}
