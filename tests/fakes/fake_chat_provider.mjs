// An OpenAI-compatible chat provider on 127.0.0.1 (plain HTTP), whose answer the requested model picks:
//   "quick"    a short streamed answer (two chunks, usage, [DONE]), or one chat.completion when not streamed;
//              on /v1/responses, a streamed answer of three events (created, one "ok" delta, completed);
//   "fail-500" status 500 with an OpenAI-style error body;
//   "stall"    status 200, one chunk, then silence until the caller goes away (on /v1/responses too, with
//              one output-text delta event);
//   "hold"     status 200 and the event-stream head, then nothing at all until the caller goes away;
//   "paced"    `pacedEvents` chunks, each sent only once `release()` was called for the one before, then
//              [DONE]: a relay that held an event back would never see the next one.
// Every request is noted in `state.requests`.
import http from 'node:http';

function chunk(content, finish = null) {
  return `data: ${JSON.stringify({
    id: 'c1',
    object: 'chat.completion.chunk',
    created: 0,
    model: 'up',
    choices: [{ index: 0, delta: content === null ? {} : { content }, finish_reason: finish }],
  })}\n\n`;
}

export async function startFakeChatProvider({ port, pacedEvents = 5 }) {
  const state = { requests: [], stalledClosed: 0, heldClosed: 0, releases: [] };
  let noteStalledClosed;
  const stalledClosed = new Promise((resolve) => { noteStalledClosed = resolve; });
  let noteHeldClosed;
  const heldClosed = new Promise((resolve) => { noteHeldClosed = resolve; });
  let releaseWaiter = null;
  const release = () => {
    state.releases.push(true);
    if (releaseWaiter) releaseWaiter();
  };
  const nextRelease = async (count) => {
    while (state.releases.length < count) await new Promise((resolve) => { releaseWaiter = resolve; });
  };

  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (piece) => { body += piece; });
    req.on('end', async () => {
      const parsed = JSON.parse(body || '{}');
      state.requests.push({ path: req.url, model: parsed.model, stream: parsed.stream === true,
                            authorization: req.headers.authorization });
      if (req.method === 'POST' && req.url === '/v1/responses' && parsed.model === 'stall') {
        res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
        res.write(`data: ${JSON.stringify({ type: 'response.output_text.delta', delta: 'first' })}\n\n`);
        res.on('close', () => {
          state.stalledClosed += 1;
          noteStalledClosed();
        });
        return;
      }
      if (req.method === 'POST' && req.url === '/v1/responses' && parsed.model === 'quick' && parsed.stream === true) {
        res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
        const event = (payload) => `event: ${payload.type}\ndata: ${JSON.stringify(payload)}\n\n`;
        res.write(event({ type: 'response.created', response: { id: 'r1', object: 'response', status: 'in_progress', output: [] } }));
        res.write(event({ type: 'response.output_text.delta', item_id: 'm1', output_index: 0, content_index: 0, delta: 'ok' }));
        res.end(event({ type: 'response.completed', response: { id: 'r1', object: 'response', status: 'completed', output: [],
                                                               usage: { input_tokens: 3, output_tokens: 1, total_tokens: 4 } } }));
        return;
      }
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
        res.writeHead(404, { 'content-type': 'application/json' }).end('{"error":{"message":"not here"}}');
        return;
      }
      if (parsed.model === 'fail-500') {
        res.writeHead(500, { 'content-type': 'application/json' })
          .end('{"error":{"message":"upstream exploded","type":"server_error"}}');
        return;
      }
      if (!parsed.stream) {
        res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({
          id: 'c1', object: 'chat.completion', created: 0, model: 'up',
          choices: [{ index: 0, message: { role: 'assistant', content: 'ok' }, finish_reason: 'stop' }],
          usage: { prompt_tokens: 3, completion_tokens: 1, total_tokens: 4 },
        }));
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      if (parsed.model === 'hold') {
        res.flushHeaders();
        res.on('close', () => {
          state.heldClosed += 1;
          noteHeldClosed();
        });
        return;
      }
      if (parsed.model === 'stall') {
        res.write(chunk('first'));
        res.on('close', () => {
          state.stalledClosed += 1;
          noteStalledClosed();
        });
        return;  // never another byte
      }
      if (parsed.model === 'paced') {
        const base = state.releases.length;
        for (let i = 0; i < pacedEvents; ++i) {
          res.write(chunk(`e${i}`));
          await nextRelease(base + i + 1);
        }
      } else {
        res.write(chunk('o'));
        res.write(chunk('k'));
      }
      res.write(chunk(null, 'stop'));
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  // `stalledClosed` settles once a caller let go of a silent answer, `heldClosed` once one let go of "hold".
  return { state, release, stalledClosed, heldClosed, close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }) };
}
