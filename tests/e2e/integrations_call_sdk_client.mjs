// A drive for tests/support/mcp_sdk_client.mjs: the agent's integration tools of `Tavrin mcp` on the saved
// connection CONNECTION_ID: its tool names, then `echo` called with {"message":"hi"}.
export default async function ({ connect, expect }) {
  const { client } = await connect();
  const id = process.env.CONNECTION_ID;
  const listed = await client.callTool({ name: 'integrations.list', arguments: { connection_id: id } });
  expect(!listed.isError, `the tools are listed: ${listed.content[0].text}`);
  const called = await client.callTool({
    name: 'integrations.call', arguments: { connection_id: id, tool: 'echo', arguments: { message: 'hi' } },
  });
  await client.close();
  return {
    tools: JSON.parse(listed.content[0].text).map((tool) => tool.name),
    isError: called.isError === true,
    text: called.content[0].text,
  };
}
