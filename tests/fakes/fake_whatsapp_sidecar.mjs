#!/usr/bin/env node
// A stand-in for the WhatsApp sidecar on the same JSON lines: it reads and writes its credentials through
// the program's auth-state requests and is steered by a test over a loopback control socket, whose port it
// writes to the file named by TAVRIN_FAKE_WHATSAPP_CONTROL. Control lines (JSON): {"do":"qr","qr":...},
// {"do":"pair","phone":...,"lid":...}, {"do":"message", ...one message entry}, {"do":"logout","code":1},
// {"do":"client_event", ...}, {"do":"end"}, {"do":"hold_sends"}, {"do":"release_sends"},
// {"do":"diag","line":...} (one line on its standard error, as the sidecar's own diagnostics),
// {"do":"answer","op":...,"reply":{...}} (the next request of that op is answered with the reply as given,
// without its handling). With TAVRIN_FAKE_WHATSAPP_START_FAILS set, a start links the phone, shows a code
// and fails with that text. Every request
// the program sends is reported back on the control socket as {"got": request}.
import { createInterface } from 'node:readline';
import { createServer } from 'node:net';
import { writeFileSync, renameSync } from 'node:fs';

const out = (value) => process.stdout.write(JSON.stringify(value) + '\n');
let controls = [];
const backlog = [];  // reports made before a test connected reach it on connection
const report = (value) => {
  const line = JSON.stringify(value) + '\n';
  backlog.push(line);
  for (const c of controls) c.write(line);
};

let nextAuth = 0;
const pendingAuth = new Map();
const auth = (message) => new Promise((resolve, reject) => {
  const req = ++nextAuth;
  pendingAuth.set(req, { resolve, reject });
  out({ ...message, req });
});

let creds = null;
// A phone links a started client only: a pairing that came while the start still read the stored
// credentials would be overwritten by them.
let markStarted;
const started = new Promise((resolve) => { markStarted = resolve; });
let connected = false;
let held = [];
let holding = false;
const lidToPn = new Map();
const identity = () => ({ phone: creds?.me?.id ?? null, lid: creds?.me?.lid ?? null });
const scripted = new Map();  // op -> the reply its next request gets

async function handle(request) {
  if (scripted.has(request.op)) {
    const reply = scripted.get(request.op);
    scripted.delete(request.op);
    return reply;
  }
  switch (request.op) {
    case 'start': {
      const stored = await auth({ auth: 'get', type: 'creds', ids: ['creds'] });
      // A start that links the phone, shows a code and then fails, as a client that lost its network.
      if (process.env.TAVRIN_FAKE_WHATSAPP_START_FAILS) {
        out({ event: 'connected', phone: '15550102:4@s.whatsapp.net', lid: '777:4@lid' });
        out({ event: 'qr', qr: 'fake-code' });
        return { ok: false, error: process.env.TAVRIN_FAKE_WHATSAPP_START_FAILS };
      }
      creds = stored.creds ? JSON.parse(stored.creds) : { registrationId: 1, noiseKey: 'fake', ...(creds ?? {}) };
      if (!stored.creds) await auth({ auth: 'set', data: { creds: { creds: JSON.stringify(creds) } } });
      out({ event: 'identity', ...identity() });
      if (creds.me) { connected = true; setImmediate(() => out({ event: 'connected', ...identity() })); }
      markStarted();
      return { ok: true, ...identity() };
    }
    case 'send':
      if (!connected) return { ok: false, kind: 'not_logged_in', error: 'client is not logged in' };
      if (holding) return new Promise((resolve) => held.push(() => resolve({ ok: true, messageId: request.messageId })));
      return { ok: true, messageId: request.messageId };
    case 'pn_for_lid': return { ok: true, jid: lidToPn.get(request.jid) ?? null };
    case 'lid_for_pn': {
      for (const [lid, pn] of lidToPn) if (pn === request.jid) return { ok: true, jid: lid };
      return { ok: true, jid: null };
    }
    case 'logout': out({ event: 'logged_out', code: 1, reason: 'logout', details: [] }); return { ok: true };
    case 'stop': setImmediate(() => process.exit(0)); return { ok: true };
    default: return { ok: false, kind: 'invalid', error: `unknown request ${request.op}` };
  }
}

async function control(command) {
  switch (command.do) {
    case 'qr': out({ event: 'qr', qr: command.qr }); break;
    case 'pair':
      await started;
      creds = { ...(creds ?? {}), me: { id: command.phone, lid: command.lid ?? null } };
      await auth({ auth: 'set', data: { creds: { creds: JSON.stringify(creds) } } });
      connected = true;
      out({ event: 'identity', ...identity() });
      out({ event: 'connected', ...identity() });
      break;
    case 'map': lidToPn.set(command.lid, command.pn); break;
    case 'message': { const { do: _, ...entry } = command; out({ event: 'messages', messages: [entry] }); break; }
    case 'logout': connected = false; out({ event: 'logged_out', code: command.code ?? 1, reason: command.reason ?? '401', details: command.details ?? [] }); break;
    case 'client_event': { const { do: _, ...event } = command; out({ event: 'client_event', ...event }); break; }
    case 'disconnect': connected = false; out({ event: 'disconnected', code: 428, reason: 'lost' }); break;
    case 'end': out({ event: 'ended', error: 'closed' }); break;
    case 'hold_sends': holding = true; break;
    case 'release_sends': holding = false; for (const release of held.splice(0)) release(); break;
    case 'diag': process.stderr.write(`${command.line}\n`); break;
    case 'answer': scripted.set(command.op, command.reply); break;
  }
  report({ done: command.do });
}

const server = createServer((socket) => {
  controls.push(socket);
  for (const line of backlog) socket.write(line);
  socket.on('close', () => { controls = controls.filter((c) => c !== socket); });
  createInterface({ input: socket }).on('line', (line) => { control(JSON.parse(line)).catch((e) => report({ error: e.message })); });
});
server.listen(0, '127.0.0.1', () => {
  const file = process.env.TAVRIN_FAKE_WHATSAPP_CONTROL;
  if (file) { writeFileSync(file + '.tmp', String(server.address().port)); renameSync(file + '.tmp', file); }
});

createInterface({ input: process.stdin }).on('line', (line) => {
  const message = JSON.parse(line);
  if (message.auth_reply !== undefined) {
    const waiter = pendingAuth.get(message.auth_reply);
    pendingAuth.delete(message.auth_reply);
    if (waiter) { if (message.ok) waiter.resolve(message.values ?? {}); else waiter.reject(new Error(message.error)); }
    return;
  }
  report({ got: message });
  handle(message).then((reply) => out({ id: message.id, ...reply }), (e) => out({ id: message.id, ok: false, kind: 'other', error: e.message }));
}).on('close', () => process.exit(0));
