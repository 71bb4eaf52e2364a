// The HTTPS front of a provider's remote MCP server for the managed-integration tests: it serves TLS on
// 127.0.0.1:FRONT_PORT with the certificate in FRONT_CERT / FRONT_KEY, forwards every request under
// /mcp (the read-only path /mcp/readonly and /mcp/ included) to the plain MCP server at
// UPSTREAM (e.g. http://127.0.0.1:3001/mcp) with its body streamed both ways, and appends one JSON line
// per request to FRONT_LOG: {"method", "path", "authorization", "protocolVersion", "contentType", "body"}.
// With AUTH_UPSTREAM (an origin), every other path goes there unchanged and its line also carries the
// answer's "status" and "answer" body.
// With FRONT_MODE (a file), its trimmed text picks how /mcp requests are answered, read at each request:
// empty: forwarded; "401": 401 with a Bearer challenge; "401-once": that for one request, then forwarded; "rpc-error": a tools/list answered with the
// JSON-RPC error -32000 "boom" (everything else forwarded); "hang": held until the text changes;
// "hold-call": a tools/call held until the text changes (everything else answered).
// With PERSONA=rerod there is no upstream: /mcp is answered here as Rerod's server, without sessions, with
// the write tool `create_item` (it answers "created item-<n>" and the arguments it got) and the tool
// `list_items`, marked read-only.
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

server.listen(Number(process.env.FRONT_PORT), '127.0.0.1', () => console.log('listening'));
