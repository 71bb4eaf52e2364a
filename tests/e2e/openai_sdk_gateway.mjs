// The routing gateway as the official OpenAI Node SDK sees it, through a provider the program was given with
// upsert_provider ("acme"), in front of the fake chat provider this script serves on PROVIDER_PORT.
// OPENAI_SDK_ROOT names the folder the SDK was installed into; GATEWAY_URL and ROUTER_KEY the gateway
// (its authority comes in NODE_EXTRA_CA_CERTS); TAVRIN_PID the program, whose resident memory is sampled
// over STREAMED_REQUESTS streamed answers. Prints one JSON summary; exits 1 on the first broken expectation.
import diagnostics from 'node:diagnostics_channel';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { startFakeChatProvider } = await import(pathToFileURL(path.join(here, '..', 'fakes', 'fake_chat_provider.mjs')));
const { default: OpenAI } = await import(
  pathToFileURL(path.join(process.env.OPENAI_SDK_ROOT, 'node_modules', 'openai', 'index.mjs')));

function expect(condition, what) {
  if (!condition) {
    console.error(`expectation failed: ${what}`);
    process.exit(1);
  }
}

const pacedEvents = 5;
const provider = await startFakeChatProvider({ port: Number(process.env.PROVIDER_PORT), pacedEvents });
const client = new OpenAI({ baseURL: `${process.env.GATEWAY_URL}/v1`, apiKey: process.env.ROUTER_KEY, maxRetries: 0 });
const messages = [{ role: 'user', content: 'hello' }];
const summary = {};
// The program's memory before the SDK's first request, beside which the samples below are read too.
const atStart = memoryKb(Number(process.env.TAVRIN_PID));

// Reads a streamed answer to its end: the text and chunks it gave, and the error it raised, if any.
async function streamed(model, onChunk = () => {}) {
  const out = { text: '', chunks: 0, error: null };
  try {
    const stream = await client.chat.completions.create({ model: `acme:${model}`, stream: true, messages });
    for await (const chunk of stream) {
      out.chunks += 1;
      out.text += chunk.choices?.[0]?.delta?.content ?? '';
      onChunk(out);
    }
  } catch (error) {
    out.error = { name: error.constructor.name, code: error.code ?? null, message: String(error.message) };
  }
  return out;
}

// A provider answering 500 makes the SDK raise, with the provider's message.
const failed = await streamed('fail-500');
expect(failed.error !== null, `a provider's 500 raised nothing: ${JSON.stringify(failed)}`);
expect(failed.error.code === 'cloud_error_500', `the error names the status: ${JSON.stringify(failed.error)}`);
expect(failed.error.message.includes('upstream exploded'), `the error carries the message: ${failed.error.message}`);
summary.failed = failed;

// A provider that goes silent mid-stream ends with an error once the idle limit passed.
const stalled = await streamed('stall');
expect(stalled.text === 'first', `the chunk before the silence arrived: ${JSON.stringify(stalled)}`);
expect(stalled.error !== null, `a stalled stream ended as a success: ${JSON.stringify(stalled)}`);
expect(stalled.error.code === 'stream_timeout', `the error says the stream went silent: ${JSON.stringify(stalled.error)}`);
summary.stalled = stalled;
await provider.stalledClosed;  // and let go of the provider's connection

// The same silence on a Responses stream cuts the body: the SDK raises rather than taking it for a success.
const responsesStalled = { text: '', error: null };
try {
  const stream = await client.responses.create({ model: 'acme:stall', input: 'hello', stream: true });
  for await (const event of stream) responsesStalled.text += event.delta ?? '';
} catch (error) {
  responsesStalled.error = { name: error.constructor.name, code: error.code ?? null, message: String(error.message) };
}
expect(responsesStalled.text === 'first', `the Responses event before the silence: ${JSON.stringify(responsesStalled)}`);
expect(responsesStalled.error !== null,
       `a stalled Responses stream ended as a success: ${JSON.stringify(responsesStalled)}`);
summary.responsesStalled = responsesStalled;

// A caller that goes away while the provider has not spoken yet lets go of the provider at once, not when
// the first-piece limit (minutes) passes. The bound only keeps a broken relay from hanging the run.
{
  const stream = await client.chat.completions.create({ model: 'acme:hold', stream: true, messages });
  stream.controller.abort();
  const let_go = await Promise.race([provider.heldClosed.then(() => true),
                                     new Promise((resolve) => setTimeout(() => resolve(false), 30000).unref())]);
  expect(let_go, 'the provider\'s connection stayed open after the caller went away');
  summary.heldClosed = provider.state.heldClosed;
}

// Each event reaches the SDK on its own: the provider sends the next one only once the last arrived, so a
// relay that held one back would stall until its idle limit and fail here.
const paced = await streamed('paced', (out) => { if (out.text !== '') provider.release(); });
expect(paced.error === null, `a paced stream failed: ${JSON.stringify(paced)}`);
expect(paced.text === Array.from({ length: pacedEvents }, (_, i) => `e${i}`).join(''), `paced text: ${paced.text}`);
summary.paced = paced;

// Clients streaming chat completions and Responses one after another, one client alone and then many at once:
// none fails, and each keeps its connection. A stream whose end left apart from its last event cost the SDK
// its connection at every answer (one connection per answer); a pool that is kept still grows a little past
// the clients at once, as the SDK hands a connection back a moment after it read its answer.
{
  const gatewayPort = new URL(process.env.GATEWAY_URL).port;
  let opened = 0;
  // What each client was asking when a connection opened: a drop shows which answer lost its connection.
  const asking = new Map();
  const openedFor = [];
  const onConnected = ({ connectParams }) => {
    if (String(connectParams.port) !== gatewayPort) return;
    opened += 1;
    if (asking.size === 1) openedFor.push([...asking.values()][0]);
  };
  diagnostics.subscribe('undici:client:connected', onConnected);
  const failures = [];
  const answer = async (c, i) => {
    asking.set(c, `chat ${i}`);
    const chat = await streamed('quick');
    asking.set(c, `responses ${i}`);
    if (chat.error !== null || chat.text !== 'ok') failures.push({ c, i, chat });
    let text = '';
    try {
      const stream = await client.responses.create({ model: 'acme:quick', input: 'hello', stream: true });
      for await (const event of stream) if (event.type === 'response.output_text.delta') text += event.delta;
      if (text !== 'ok') failures.push({ c, i, responses: text });
    } catch (error) {
      failures.push({ c, i, responses: String(error.message) });
    }
    asking.delete(c);
  };
  const rounds = async (clients, each) => {
    const before = opened;
    openedFor.length = 0;
    await Promise.all(Array.from({ length: clients }, async (_, c) => {
      for (let i = 0; i < each; ++i) await answer(c, i);
    }));
    return { clients, answers: clients * each * 2, connections_opened: opened - before, opened_for: [...openedFor] };
  };
  // One answer first, not counted: the connections the cases above left (an aborted one, one the SDK has not
  // handed back yet) are settled by then, and on a loaded machine the first answer after them can open two.
  await answer(0, 'warm-up');
  const alone = await rounds(1, 20);
  const together = await rounds(64, 10);
  diagnostics.unsubscribe('undici:client:connected', onConnected);
  expect(failures.length === 0, `${failures.length} streamed answers failed: ${JSON.stringify(failures.slice(0, 3))}`);
  expect(alone.connections_opened <= 1, `one client alone opened ${alone.connections_opened} connections for ${alone.answers} answers (for: ${alone.opened_for.join(', ')})`);
  expect(together.connections_opened < together.answers / 4,
         `64 clients opened ${together.connections_opened} connections for ${together.answers} answers`);
  summary.kept_connections = { alone, together };
}

// Resident memory of the program over many streamed answers (and before the SDK's first request), sampled before them, after each tenth of
// them (or each TAVRIN_SDK_SAMPLE_EVERY) and, when TAVRIN_SDK_SETTLE_S asks for it (a manual drive), once
// more after the program was left alone that many seconds: all of it, the part that is the program's own
// heap rather than mapped files, and its threads.
function memoryKb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)?.[1] ?? NaN);
  return { rss_kb: field('VmRSS'), anon_kb: field('RssAnon'), threads: field('Threads') };
}
const total = Number(process.env.STREAMED_REQUESTS || 0);
const every = Number(process.env.TAVRIN_SDK_SAMPLE_EVERY || 0) || Math.max(1, Math.floor(total / 10));
const pid = Number(process.env.TAVRIN_PID);
const samples = [{ after: 0, ...memoryKb(pid) }];
const started = Date.now();
for (let i = 0; i < total; ++i) {
  const answer = await streamed('quick');
  expect(answer.error === null && answer.text === 'ok', `streamed answer ${i}: ${JSON.stringify(answer)}`);
  if ((i + 1) % every === 0) samples.push({ after: i + 1, ...memoryKb(pid) });
}
const seconds = (Date.now() - started) / 1000;
const settle = Number(process.env.TAVRIN_SDK_SETTLE_S || 0);
let settled = null;
if (settle > 0) {
  await new Promise((resolve) => setTimeout(resolve, settle * 1000));
  settled = { after_seconds: settle, ...memoryKb(pid) };
}
summary.rss = { requests: total, seconds, start: atStart, samples, settled };
summary.authorizations = [...new Set(provider.state.requests.map((r) => r.authorization))];

await provider.close();
console.log(JSON.stringify(summary));
