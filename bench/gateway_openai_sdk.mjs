// The routing gateway as the official OpenAI Node SDK sees it, beside a direct call to the same provider, in
// one run. Run by hand through the end-to-end drive that starts the program and gives it the provider:
//   TAVRIN_SDK_LATENCY_RUN=1 [TAVRIN_SDK_LATENCY_PROGRAM=build-release/bin/Tavrin] \
//     build/bin/tavrin_e2e_tests --gtest_filter=OpenAiSdkGateway.AddedLatencyBesideADirectCallByHand
// The program runs with proxy variables that exempt loopback (HTTPS_PROXY and the others, NO_PROXY=127.0.0.1),
// or with none at all when TAVRIN_SDK_LATENCY_NO_PROXY=1.
// This script serves the provider itself over TLS on PROVIDER_PORT (PROVIDER_CERT and PROVIDER_KEY name its
// PEM files; the program trusts their authority through TAVRIN_EXTRA_CA_FILE), which the program was given
// with upsert_provider; GATEWAY_MODEL is its model as the gateway names it. OPENAI_SDK_ROOT names the folder
// the SDK was installed into; GATEWAY_URL and ROUTER_KEY the gateway; NODE_EXTRA_CA_CERTS holds both
// authorities, so both legs are TLS. The provider runs in a process of its own (this script again, with
// --provider), so that the SDK's process shares no event loop with it. Each row runs the direct leg, then the gateway leg, after a warm-up:
// REQUESTS requests at 1 connection (default 2000), a sixteenth of that per connection at 64. Prints a table,
// the ratios last (p50, p99, requests per second), then the TLS connections each measured leg opened: the SDK's
// own (to the provider on the direct leg, to the gateway on the other) and, on the gateway leg, the gateway's to
// the provider. A keep-alive that holds needs no more than the row's connections on each.
import diagnostics from 'node:diagnostics_channel';
import https from 'node:https';
import fs from 'node:fs';
import path from 'node:path';
import { fork } from 'node:child_process';
import { fileURLToPath, pathToFileURL } from 'node:url';

const providerRole = process.argv[2] === '--provider';

const chatAnswer = JSON.stringify({
  id: 'c1', object: 'chat.completion', created: 0, model: 'up-model',
  choices: [{ index: 0, message: { role: 'assistant', content: 'ok' }, finish_reason: 'stop' }],
  usage: { prompt_tokens: 3, completion_tokens: 1, total_tokens: 4 },
});
const chatChunk = (delta, finish = null, usage = undefined) => `data: ${JSON.stringify({
  id: 'c1', object: 'chat.completion.chunk', created: 0, model: 'up-model',
  choices: [{ index: 0, delta, finish_reason: finish }], ...(usage ? { usage } : {}),
})}\n\n`;
const responsesAnswer = JSON.stringify({
  id: 'r1', object: 'response', created_at: 0, status: 'completed', model: 'up-model',
  output: [{ type: 'message', id: 'm1', status: 'completed', role: 'assistant',
             content: [{ type: 'output_text', text: 'ok', annotations: [] }] }],
  usage: { input_tokens: 3, output_tokens: 1, total_tokens: 4 },
});
const responsesEvents = [
  { type: 'response.created', response: { id: 'r1', object: 'response', status: 'in_progress', output: [] } },
  { type: 'response.output_text.delta', item_id: 'm1', output_index: 0, content_index: 0, delta: 'ok' },
  { type: 'response.completed', response: JSON.parse(responsesAnswer) },
].map((event) => `event: ${event.type}\ndata: ${JSON.stringify(event)}\n\n`).join('');

let provider;
if (providerRole) {
  provider = https.createServer({
    cert: fs.readFileSync(process.env.PROVIDER_CERT), key: fs.readFileSync(process.env.PROVIDER_KEY), keepAliveTimeout: 60000,
  }, (req, res) => {
    let body = '';
    req.on('data', (piece) => { body += piece; });
    req.on('end', () => {
      const parsed = JSON.parse(body || '{}');
      const responses = req.url === '/v1/responses';
      if (!parsed.stream) {
        res.writeHead(200, { 'content-type': 'application/json' }).end(responses ? responsesAnswer : chatAnswer);
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      if (responses) {
        res.end(responsesEvents);
        return;
      }
      res.write(chatChunk({ role: 'assistant', content: 'o' }));
      res.write(chatChunk({ content: 'k' }, 'stop', { prompt_tokens: 3, completion_tokens: 1, total_tokens: 4 }));
      res.end('data: [DONE]\n\n');
    });
  });
  let handshakes = 0;
  provider.on('secureConnection', () => { handshakes += 1; });
  process.on('message', (asked) => { if (asked === 'handshakes') process.send({ handshakes }); });
}

if (providerRole) {
  await serveProvider();
} else {
  await measure();
}

async function serveProvider() {
  await new Promise((resolve) => provider.listen(Number(process.env.PROVIDER_PORT), '127.0.0.1', resolve));
  process.send('ready');
  // Ends with the measuring process.
  process.on('disconnect', () => process.exit(0));
}

async function measure() {
  const child = fork(fileURLToPath(import.meta.url), ['--provider'], { stdio: 'inherit' });
  await new Promise((resolve, reject) => {
    child.once('message', resolve);
    child.once('exit', (code) => reject(new Error(`the provider process ended (${code})`)));
  });
  // The provider's TLS handshakes so far, asked of its process.
  const providerHandshakes = () => new Promise((resolve) => {
    child.once('message', (answer) => resolve(answer.handshakes));
    child.send('handshakes');
  });
  // The connections the SDK's fetch opened, by port.
  const opened = new Map();
  diagnostics.subscribe('undici:client:connected', ({ connectParams }) => {
    const port = String(connectParams.port);
    opened.set(port, (opened.get(port) ?? 0) + 1);
  });
  const openedTo = (url) => opened.get(new URL(url).port) ?? 0;

  const { default: OpenAI } = await import(
    pathToFileURL(path.join(process.env.OPENAI_SDK_ROOT, 'node_modules', 'openai', 'index.mjs')));

  const legs = {
    direct: { client: new OpenAI({ baseURL: `https://127.0.0.1:${process.env.PROVIDER_PORT}/v1`, apiKey: 'sk-bench', maxRetries: 0 }),
              model: 'up-model', url: `https://127.0.0.1:${process.env.PROVIDER_PORT}` },
    gateway: { client: new OpenAI({ baseURL: `${process.env.GATEWAY_URL}/v1`, apiKey: process.env.ROUTER_KEY, maxRetries: 0 }),
               model: process.env.GATEWAY_MODEL || 'bench:up-model', url: process.env.GATEWAY_URL },
  };
  const messages = [{ role: 'user', content: 'u'.repeat(300) }];

  const calls = {
    'chat whole': async ({ client, model }) => {
      const answer = await client.chat.completions.create({ model, messages });
      if (answer.choices[0].message.content !== 'ok') throw new Error('wrong chat answer');
    },
    'chat stream': async ({ client, model }) => {
      let text = '';
      for await (const chunk of await client.chat.completions.create({ model, messages, stream: true })) {
        text += chunk.choices?.[0]?.delta?.content ?? '';
      }
      if (text !== 'ok') throw new Error(`wrong chat stream: ${text}`);
    },
    'responses whole': async ({ client, model }) => {
      const answer = await client.responses.create({ model, input: messages });
      if (answer.output_text !== 'ok') throw new Error('wrong Responses answer');
    },
    'responses stream': async ({ client, model }) => {
      let text = '';
      for await (const event of await client.responses.create({ model, input: messages, stream: true })) {
        if (event.type === 'response.output_text.delta') text += event.delta;
      }
      if (text !== 'ok') throw new Error(`wrong Responses stream: ${text}`);
    },
  };

  function percentile(sorted, p) {
    return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  }

  // `connections` callers at once, each sending its requests one after another.
  async function run(call, leg, connections, requests) {
    const times = [];
    const started = process.hrtime.bigint();
    await Promise.all(Array.from({ length: connections }, async () => {
      for (let i = 0; i < requests; ++i) {
        const at = process.hrtime.bigint();
        await call(leg);
        times.push(Number(process.hrtime.bigint() - at) / 1000);
      }
    }));
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    times.sort((a, b) => a - b);
    return { p50: percentile(times, 0.5), p99: percentile(times, 0.99), rps: times.length / seconds };
  }

  // The program's resident memory (TAVRIN_PID): idle before the load, right after it, and after
  // SETTLE_S seconds left alone (default 12: the heap goes back once a burst has calmed down).
  const tavrinPid = Number(process.env.TAVRIN_PID || 0);
  function memory(when) {
    if (!tavrinPid) return null;
    const status = fs.readFileSync(`/proc/${tavrinPid}/status`, 'utf8');
    const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)?.[1] ?? NaN);
    return { when, rss_kb: field('VmRSS'), anon_kb: field('RssAnon'), threads: field('Threads') };
  }
  const memoryRows = [memory('idle')];

  const requests = Number(process.env.REQUESTS || 2000);
  const rows = [];
  for (const [name, call] of Object.entries(calls)) {
    for (const connections of [1, 64]) {
      const perConnection = connections === 1 ? requests : Math.max(1, Math.round(requests / 16));
      const figures = {};
      for (const leg of ['direct', 'gateway']) {
        await run(call, legs[leg], connections, Math.max(1, Math.round(perConnection / 10)));  // warm-up
        const clientBefore = openedTo(legs[leg].url);
        const providerBefore = await providerHandshakes();
        figures[leg] = await run(call, legs[leg], connections, perConnection);
        figures[leg].client_tls = openedTo(legs[leg].url) - clientBefore;
        figures[leg].provider_tls = (await providerHandshakes()) - providerBefore;
      }
      rows.push({ name, connections, ...figures });
    }
  }
  child.removeAllListeners('exit');
  child.disconnect();
  memoryRows.push(memory('after the load'));
  await new Promise((resolve) => setTimeout(resolve, Number(process.env.SETTLE_S ?? 12) * 1000));
  memoryRows.push(memory('left alone'));

  const us = (v) => `${v.toFixed(0)} µs`;
  console.log('row                     conns  direct p50/p99        gateway p50/p99       added p50   p99×   throughput×');
  for (const { name, connections, direct, gateway } of rows) {
    console.log(`${name.padEnd(24)}${String(connections).padStart(5)}  ${us(direct.p50).padStart(9)} / ${us(direct.p99).padEnd(9)}  ` +
                `${us(gateway.p50).padStart(9)} / ${us(gateway.p99).padEnd(9)}  ${us(gateway.p50 - direct.p50).padStart(9)}  ` +
                `${(gateway.p99 / direct.p99).toFixed(2).padStart(5)}  ${(gateway.rps / direct.rps).toFixed(2).padStart(6)}`);
  }
  console.log('\nTLS connections opened   conns  direct: SDK   gateway: SDK  gateway to provider');
  for (const { name, connections, direct, gateway } of rows) {
    console.log(`${name.padEnd(24)}${String(connections).padStart(5)}  ${String(direct.client_tls).padStart(11)}  ` +
                `${String(gateway.client_tls).padStart(12)}  ${String(gateway.provider_tls).padStart(19)}`);
  }
  if (memoryRows[0]) {
    console.log('\nprogram memory           rss kB    anon kB  threads  rss / idle');
    for (const { when, rss_kb, anon_kb, threads } of memoryRows) {
      console.log(`${when.padEnd(24)}${String(rss_kb).padStart(7)}  ${String(anon_kb).padStart(9)}  ${String(threads).padStart(7)}  ` +
                  `${(rss_kb / memoryRows[0].rss_kb).toFixed(2).padStart(10)}`);
    }
  }
}
