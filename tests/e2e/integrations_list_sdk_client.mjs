// A drive for tests/support/mcp_sdk_client.mjs: `integrations.list` of `Tavrin mcp`, reaching the
// desktop's integration bridge (or finding no desktop). Answers the tool's text and whether it failed.
export default async function ({ connect }) {
  const { client } = await connect();
  const listed = await client.callTool({ name: 'integrations.list', arguments: {} });
  await client.close();
  return { isError: listed.isError === true, text: listed.content[0].text };
}
