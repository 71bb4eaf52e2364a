// A user's own MCP server over streamable HTTP on 127.0.0.1:FAKE_MCP_PORT, for the custom-MCP relay. It
// keeps sessions by their Mcp-Session-Id and answers every POST with JSON; a session's standing GET stream
// stays open. Its two tools:
//   announce  sends a `notifications/message` on the session's standing stream (once that stream is open),
//             not in the POST's answer, and then answers the call;
//   forget    forgets the session, as a server that restarted would: every later request under its id is
//             answered 404.
import { createServer } from 'node:http';

const sessions = new Map();  // id -> { stream, opened (a promise), open (its resolver) }
let serial = 0;

const json = (res, status, body, headers = {}) => {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(JSON.stringify(body));
};
const result = (id, value) => ({ jsonrpc: '2.0', id, result: value });
const text = (value) => ({ content: [{ type: 'text', text: value }] });

const tools = [
  { name: 'announce', description: 'Notifies on the standing stream', inputSchema: { type: 'object' } },
  { name: 'forget', description: 'Forgets the session', inputSchema: { type: 'object' } },
];

async function answer(session, id, message) {
  switch (message.method) {
    case 'tools/list':
      return result(id, { tools });
    case 'tools/call':
      if (message.params?.name === 'announce') {
        await session.opened;
        const note = { jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: 'sent on the standing stream' } };
        session.stream.write(`event: message\ndata: ${JSON.stringify(note)}\n\n`);
        return result(id, text('announced'));
      }
      if (message.params?.name === 'forget') {
        for (const [key, value] of sessions) if (value === session) sessions.delete(key);
        session.stream?.end();
        return result(id, text('forgotten'));
      }
      return { jsonrpc: '2.0', id, error: { code: -32602, message: 'unknown tool' } };
    default:
      return { jsonrpc: '2.0', id, error: { code: -32601, message: 'method not found' } };
  }
}

const server = createServer(async (req, res) => {
  const sessionId = req.headers['mcp-session-id'];
  const session = sessionId === undefined ? undefined : sessions.get(sessionId);
  if (req.method === 'GET') {
    if (!session) return json(res, 404, { error: 'unknown session' });
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.flushHeaders();
    session.stream = res;
    session.open();
    return;
  }
  if (req.method === 'DELETE') {
    if (!session) return json(res, 404, { error: 'unknown session' });
    sessions.delete(sessionId);
    res.writeHead(200).end();
    return;
  }
  let body = '';
  for await (const chunk of req) body += chunk;
  const message = JSON.parse(body);
  if (message.method === 'initialize') {
    const id = `session-${++serial}`;
    const entry = { stream: undefined };
    entry.opened = new Promise((resolve) => { entry.open = resolve; });
    sessions.set(id, entry);
    return json(res, 200, result(message.id, {
      protocolVersion: message.params.protocolVersion,
      capabilities: { tools: {}, logging: {} },
      serverInfo: { name: 'fake-streamable', version: '1.0.0' },
    }), { 'Mcp-Session-Id': id });
  }
  if (!session) return json(res, 404, { jsonrpc: '2.0', id: null, error: { code: -32001, message: 'Session not found' } });
  if (message.id === undefined || message.method === undefined) {
    res.writeHead(202).end();
    return;
  }
  return json(res, 200, await answer(session, message.id, message));
});
server.listen(Number(process.env.FAKE_MCP_PORT), '127.0.0.1');
