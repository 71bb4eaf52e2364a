// The HTTPS front of a provider's remote MCP server for the managed-integration tests: it serves TLS on
// 127.0.0.1:FRONT_PORT with the certificate in FRONT_CERT / FRONT_KEY, forwards every request under
// /mcp (the read-only path /mcp/readonly and /mcp/ included) to the plain MCP server at
// UPSTREAM (e.g. http://127.0.0.1:3001/mcp) with its body streamed both ways, and appends one JSON line
// per request to FRONT_LOG: {"method", "path", "authorization", "protocolVersion", "body"}.
import { appendFileSync, readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { request } from 'node:http';

const upstream = new URL(process.env.UPSTREAM);
const log = process.env.FRONT_LOG;

const server = createServer(
  { cert: readFileSync(process.env.FRONT_CERT), key: readFileSync(process.env.FRONT_KEY) },
  (req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      appendFileSync(log, JSON.stringify({
        method: req.method,
        path: req.url,
        authorization: req.headers['authorization'] ?? null,
        protocolVersion: req.headers['mcp-protocol-version'] ?? null,
        body: body.toString('utf8'),
      }) + '\n');
      if (!req.url.startsWith('/mcp')) {
        res.writeHead(404).end();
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
    });
  });
server.listen(Number(process.env.FRONT_PORT), '127.0.0.1', () => console.log('listening'));
