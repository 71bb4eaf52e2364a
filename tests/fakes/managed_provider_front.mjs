// The HTTPS front of a provider's remote MCP server for the managed-integration tests: it serves TLS on
// 127.0.0.1:FRONT_PORT with the certificate in FRONT_CERT / FRONT_KEY, forwards every request under
// /mcp (the read-only path /mcp/readonly and /mcp/ included) to the plain MCP server at
// UPSTREAM (e.g. http://127.0.0.1:3001/mcp) with its body streamed both ways, and appends one JSON line
// per request to FRONT_LOG: {"method", "path", "authorization", "protocolVersion", "contentType", "body"}.
// With AUTH_UPSTREAM (an origin), every other path goes there unchanged and its line also carries the
// answer's "status" and "answer" body, and an /mcp request without an Authorization header is answered
// 401 with a Bearer challenge whose resource_metadata names the path's protected-resource metadata there
// (https://<host>/.well-known/oauth-protected-resource<path>), as a provider's server asks for sign-in.
// With FRONT_MODE (a file), its trimmed text picks how /mcp requests are answered, read at each request:
// empty: forwarded; "401": 401 with a Bearer challenge; "401-once": that for one request, then forwarded; "rpc-error": a tools/list answered with the
// JSON-RPC error -32000 "boom" (everything else forwarded); "hang": held until the text changes;
// "hold-call": a tools/call held until the text changes (everything else answered).
// With PERSONA=rerod there is no upstream: /mcp is answered here as Rerod's server, without sessions, with
// the write tool `create_item` (it answers "created item-<n>" and the arguments it got) and the tool
// `list_items`, marked read-only.
// With PERSONA=linear, /mcp is answered here as Linear's server, without sessions: `list_issues` (the
// assignee filter and the cursor argument "after") pages the issues assigned to the user two pages of
// one, `get_issue` answers one issue, `list_issue_statuses` the team's three statuses, and `save_issue`
// moves an issue to a status and answers {"id", "state"}. Replies are JSON in a text item, as Linear's.
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { request } from 'node:http';

const persona = process.env.PERSONA ?? '';
const upstream = persona ? null : new URL(process.env.UPSTREAM);
const log = process.env.FRONT_LOG;
const auth = process.env.AUTH_UPSTREAM ? new URL(process.env.AUTH_UPSTREAM) : null;
const mode = () => {
  try {
    return process.env.FRONT_MODE ? readFileSync(process.env.FRONT_MODE, 'utf8').trim() : '';
  } catch {
    return '';
  }
};

const server = createServer(
  { cert: readFileSync(process.env.FRONT_CERT), key: readFileSync(process.env.FRONT_KEY) },
  (req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const line = {
        method: req.method,
        path: req.url,
        authorization: req.headers['authorization'] ?? null,
        protocolVersion: req.headers['mcp-protocol-version'] ?? null,
        contentType: req.headers['content-type'] ?? null,
        body: body.toString('utf8'),
      };
      if (!req.url.startsWith('/mcp')) {
        if (!auth) {
          appendFileSync(log, JSON.stringify(line) + '\n');
          res.writeHead(404).end();
          return;
        }
        const forwarded = request(
          { host: auth.hostname, port: auth.port, path: req.url, method: req.method,
            headers: { ...req.headers, host: auth.host, 'x-forwarded-proto': 'https' } },
          (answer) => {
            const parts = [];
            answer.on('data', (part) => parts.push(part));
            answer.on('end', () => {
              const text = Buffer.concat(parts);
              appendFileSync(log, JSON.stringify({ ...line, status: answer.statusCode, answer: text.toString('utf8') }) + '\n');
              res.writeHead(answer.statusCode, answer.headers).end(text);
            });
          });
        forwarded.on('error', () => res.writeHead(502).end());
        forwarded.end(body);
        return;
      }
      appendFileSync(log, JSON.stringify(line) + '\n');
      if (auth && !req.headers['authorization']) {
        const path = new URL(req.url, 'https://front').pathname.replace(/\/+$/, '');
        const metadata = `https://${req.headers.host}/.well-known/oauth-protected-resource${path}`;
        res.writeHead(401, { 'www-authenticate': `Bearer resource_metadata="${metadata}"` }).end();
        return;
      }
      serveMcp(req, res, body);
    });
  });

function serveMcp(req, res, body) {
  const scripted = mode();
  let message = null;
  try {
    message = JSON.parse(body.toString('utf8'));
  } catch {}
  if (scripted === 'hang' || (scripted === 'hold-call' && message?.method === 'tools/call')) {
    setTimeout(() => serveMcp(req, res, body), 50);
    return;
  }
  if (scripted === '401-once') writeFileSync(process.env.FRONT_MODE, '');
  if (scripted === '401' || scripted === '401-once') {
    res.writeHead(401, { 'www-authenticate': 'Bearer error="invalid_token"' }).end();
    return;
  }
  if (scripted === 'rpc-error' && req.method === 'POST' && message?.method === 'tools/list') {
    res.writeHead(200, { 'content-type': 'application/json' })
      .end(JSON.stringify({ jsonrpc: '2.0', id: message.id, error: { code: -32000, message: 'boom' } }));
    return;
  }
  if (persona === 'rerod') {
    serveRerod(res, message);
    return;
  }
  if (persona === 'linear') {
    serveLinear(res, message);
    return;
  }
  const headers = { ...req.headers, host: upstream.host };
  const forwarded = request(
    { host: upstream.hostname, port: upstream.port, path: upstream.pathname, method: req.method, headers },
    (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
  forwarded.on('error', () => res.writeHead(502).end());
  forwarded.end(body);
}
const rerodTools = [
  { name: 'create_item', description: 'Creates an item', inputSchema: { type: 'object' } },
  { name: 'list_items', description: 'Lists the items', inputSchema: { type: 'object' },
    annotations: { readOnlyHint: true } },
];
let created = 0;

function serveRerod(res, message) {
  if (!message || message.id === undefined || message.method === undefined) {
    res.writeHead(202).end();
    return;
  }
  const answer = (value) => res.writeHead(200, { 'content-type': 'application/json' })
    .end(JSON.stringify({ jsonrpc: '2.0', id: message.id, ...value }));
  const text = (value) => answer({ result: { content: [{ type: 'text', text: value }] } });
  switch (message.method) {
    case 'initialize':
      return answer({ result: { protocolVersion: message.params?.protocolVersion ?? '2025-06-18',
                                capabilities: { tools: {} }, serverInfo: { name: 'rerod', version: '1.0.0' } } });
    case 'tools/list':
      return answer({ result: { tools: rerodTools } });
    case 'tools/call':
      if (message.params?.name === 'create_item') {
        return text(`created item-${++created} ${JSON.stringify(message.params.arguments ?? {})}`);
      }
      if (message.params?.name === 'list_items') return text(`${created} items`);
      return answer({ error: { code: -32602, message: 'unknown tool' } });
    default:
      return answer({ error: { code: -32601, message: 'method not found' } });
  }
}

const linearTools = [
  { name: 'list_issues', description: 'List issues',
    inputSchema: { type: 'object', properties: { assignee: { type: 'string' }, limit: { type: 'number' },
                                                 includeArchived: { type: 'boolean' }, after: { type: 'string' } } } },
  { name: 'get_issue', description: 'Get an issue', inputSchema: { type: 'object', properties: { id: { type: 'string' } } } },
  { name: 'list_issue_statuses', description: 'List a team\'s statuses',
    inputSchema: { type: 'object', properties: { team: { type: 'string' } } } },
  { name: 'save_issue', description: 'Create or update an issue',
    inputSchema: { type: 'object', properties: { id: { type: 'string' }, state: { type: 'string' } } } },
];
const linearStatuses = [
  { id: 's1', name: 'Todo', type: 'unstarted' },
  { id: 's2', name: 'Done', type: 'completed' },
  { id: 's3', name: 'Canceled', type: 'canceled' },
];
const linearIssues = [
  { id: 'u1', identifier: 'ENG-1', title: 'Fix the login page', url: 'https://linear.app/acme/issue/ENG-1',
    team: { id: 't1', name: 'Engineering' }, state: { id: 's1', name: 'Todo', type: 'unstarted' },
    dueDate: '2027-01-05', priority: 2, description: 'The button does nothing.' },
  { id: 'u2', identifier: 'ENG-2', title: 'Write the release notes', url: 'https://linear.app/acme/issue/ENG-2',
    teamId: 't1', status: 'In Progress', statusType: 'started' },
];

function serveLinear(res, message) {
  if (!message || message.id === undefined || message.method === undefined) {
    res.writeHead(202).end();
    return;
  }
  const answer = (value) => res.writeHead(200, { 'content-type': 'application/json' })
    .end(JSON.stringify({ jsonrpc: '2.0', id: message.id, ...value }));
  const reply = (value) => answer({ result: { content: [{ type: 'text', text: JSON.stringify(value) }] } });
  const args = message.params?.arguments ?? {};
  switch (message.method) {
    case 'initialize':
      return answer({ result: { protocolVersion: message.params?.protocolVersion ?? '2025-06-18',
                                capabilities: { tools: {} }, serverInfo: { name: 'linear', version: '1.0.0' } } });
    case 'tools/list':
      return answer({ result: { tools: linearTools } });
    case 'tools/call':
      switch (message.params?.name) {
        case 'list_issues': {
          const page = args.after === 'c1' ? 1 : 0;
          return reply({ issues: [linearIssues[page]],
                         pageInfo: page === 0 ? { hasNextPage: true, endCursor: 'c1' } : { hasNextPage: false } });
        }
        case 'get_issue': {
          const issue = linearIssues.find((i) => i.id === args.id);
          return issue ? reply(issue) : answer({ result: { isError: true, content: [{ type: 'text', text: 'not found' }] } });
        }
        case 'list_issue_statuses':
          return reply(args.team === 't1' ? { statuses: linearStatuses } : { statuses: [] });
        case 'save_issue': {
          const issue = linearIssues.find((i) => i.id === args.id);
          const status = linearStatuses.find((s) => s.id === args.state);
          if (issue && status) issue.state = { ...status };
          return reply({ id: args.id, state: args.state });
        }
        default:
          return answer({ error: { code: -32602, message: 'unknown tool' } });
      }
    default:
      return answer({ error: { code: -32601, message: 'method not found' } });
  }
}

server.listen(Number(process.env.FRONT_PORT), '127.0.0.1', () => console.log('listening'));
