// The WhatsApp multi-device client of Tavrin's WhatsApp channel. It speaks JSON lines on its standard
// streams: requests from the program ({"id", "op", ...}, answered by {"id", "ok", ...}), events to the
// program ({"event", ...}) and reads and writes of its auth state ({"auth", "req", ...}, answered by
// {"auth_reply", "ok", ...}), which the program keeps in its own encrypted store: nothing is written
// to disk here. It dials only TAVRIN_WHATSAPP_WS_URL (or the library's address) and fetches no
// versions, link previews or media.
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import { failureKind } from './failures.mjs';

const require = createRequire(import.meta.url);
const baileys = require('@whiskeysockets/baileys');
const makeWASocket = baileys.default;
const { BufferJSON, initAuthCreds, DisconnectReason, proto, generateMessageIDV2, jidDecode } = baileys;

const out = (value) => process.stdout.write(JSON.stringify(value, bytesAsBase64) + '\n');
const diag = (text) => process.stderr.write(`[whatsapp] ${text}\n`);

// Byte strings travel as base64 text in events; auth values keep the library's own JSON form.
function bytesAsBase64(_key, value) {
  if (value && value.type === 'Buffer' && Array.isArray(value.data)) return Buffer.from(value.data).toString('base64');
  if (value instanceof Uint8Array) return Buffer.from(value).toString('base64');
  if (typeof value === 'bigint') return Number(value);
  return value;
}

let nextAuth = 0;
const pendingAuth = new Map();
function authCall(message) {
  const req = ++nextAuth;
  return new Promise((resolve, reject) => {
    pendingAuth.set(req, { resolve, reject });
    process.stdout.write(JSON.stringify({ ...message, req }) + '\n');
  });
}
const encode = (value) => JSON.stringify(value, BufferJSON.replacer);
const decode = (text) => JSON.parse(text, BufferJSON.reviver);

async function loadAuthState() {
  const stored = await authCall({ auth: 'get', type: 'creds', ids: ['creds'] });
  const creds = stored.creds ? decode(stored.creds) : initAuthCreds();
  const keys = {
    get: async (type, ids) => {
      const values = await authCall({ auth: 'get', type, ids });
      const result = {};
      for (const id of ids) {
        if (values[id] == null) continue;
        let value = decode(values[id]);
        if (type === 'app-state-sync-key') value = proto.Message.AppStateSyncKeyData.fromObject(value);
        result[id] = value;
      }
      return result;
    },
    set: async (data) => {
      const changes = {};
      for (const [type, entries] of Object.entries(data)) {
        changes[type] = {};
        for (const [id, value] of Object.entries(entries)) changes[type][id] = value == null ? null : encode(value);
      }
      await authCall({ auth: 'set', data: changes });
    },
  };
  const saveCreds = () => authCall({ auth: 'set', data: { creds: { creds: encode(creds) } } });
  // A fresh identity is kept at once, so that a pairing that starts offline resumes with the same keys.
  if (!stored.creds) await saveCreds();
  return { state: { creds, keys }, saveCreds };
}

const silentLogger = {
  level: 'silent', child() { return silentLogger; },
  trace() {}, debug() {}, info() {}, warn() {}, error() {}, fatal() {},
};

let sock = null;
let auth = null;
let stopping = false;
const lidToPn = new Map();
const pnToLid = new Map();
const identity = () => ({ phone: auth?.state.creds.me?.id ?? null, lid: auth?.state.creds.me?.lid ?? null });
const normal = (jid) => { const d = jid && jidDecode(jid); return d ? `${d.user}@${d.server}` : jid; };

function remember(lid, pn) {
  if (!lid || !pn) return;
  lidToPn.set(normal(lid), normal(pn));
  pnToLid.set(normal(pn), normal(lid));
}

function connect(attempt) {
  const url = process.env.TAVRIN_WHATSAPP_WS_URL;
  sock = makeWASocket({
    auth: auth.state,
    logger: silentLogger,
    printQRInTerminal: false,
    browser: ['Tavrin', 'Desktop', '1.0'],
    markOnlineOnConnect: false,
    syncFullHistory: false,
    // History sync would fetch its blobs from the media servers: this process reaches only the socket.
    shouldSyncHistoryMessage: () => false,
    generateHighQualityLinkPreview: false,
    linkPreviewImageThumbnailWidth: 0,
    ...(url ? { waWebSocketUrl: url } : {}),
  });
  const current = sock;
  current.ev.on('creds.update', () => { auth.saveCreds().catch((e) => diag(`could not store credentials: ${e.message}`)); out({ event: 'identity', ...identity() }); });
  current.ev.on('chats.phoneNumberShare', ({ lid, jid }) => remember(lid, jid));
  current.ev.on('messages.upsert', ({ messages, type }) => {
    if (type !== 'notify') return;
    const list = messages.map((m) => ({
      id: m.key.id, chat: m.key.remoteJid, sender: m.key.participant || (m.key.fromMe ? identity().phone : m.key.remoteJid),
      senderAlt: null, fromMe: !!m.key.fromMe, pushName: m.pushName ?? null,
      timestamp: Number(m.messageTimestamp ?? 0), message: m.message ?? null,
    }));
    if (list.length) out({ event: 'messages', messages: list });
  });
  current.ev.on('connection.update', (update) => {
    if (current !== sock) return;
    if (update.qr) out({ event: 'qr', qr: update.qr });
    if (update.connection === 'open') { attempt = 0; out({ event: 'connected', ...identity() }); }
    if (update.connection !== 'close') return;
    const error = update.lastDisconnect?.error;
    const code = error?.output?.statusCode;
    const reason = error?.message ?? 'connection closed';
    if (stopping) return;
    out({ event: 'disconnected', code: code ?? null, reason });
    if (code === DisconnectReason.loggedOut) {
      out({ event: 'logged_out', code: 1, reason, details: [] });
      return;
    }
    if (code === DisconnectReason.connectionReplaced) {
      out({ event: 'client_event', kind: 'replaced' });
      out({ event: 'ended', error: reason });
      return;
    }
    if (code === DisconnectReason.multideviceMismatch) out({ event: 'client_event', kind: 'no_multidevice' });
    if (code === DisconnectReason.badSession && !auth.state.creds.me) out({ event: 'client_event', kind: 'code_expired' });
    const delay = code === DisconnectReason.restartRequired ? 0 : Math.min(30000, 1000 * 2 ** Math.min(attempt, 5));
    diag(`connection failed: ${reason}${code ? ` (${code})` : ''}; retrying in ${Math.round(delay / 1000)} s`);
    setTimeout(() => { if (!stopping) connect(attempt + 1); }, delay);
  });
}

async function send({ to, text, messageId }) {
  if (!sock || !auth.state.creds.me) return { ok: false, kind: 'not_logged_in', error: 'client is not logged in' };
  if (!to || typeof text !== 'string' || !messageId) return { ok: false, kind: 'invalid', error: 'invalid send request' };
  // Relayed as built here: no link preview is fetched, and the id is the one fixed beforehand.
  const message = proto.Message.fromObject({ conversation: text });
  const id = await sock.relayMessage(to, message, { messageId });
  return { ok: true, messageId: id };
}

async function handle(request) {
  switch (request.op) {
    case 'start':
      if (!auth) { auth = await loadAuthState(); out({ event: 'identity', ...identity() }); connect(0); }
      return { ok: true, ...identity() };
    case 'send':
      return send(request);
    case 'generate_id':
      return { ok: true, messageId: generateMessageIDV2(request.own ?? undefined) };
    case 'pn_for_lid':
      return { ok: true, jid: lidToPn.get(normal(request.jid)) ?? null };
    case 'lid_for_pn':
      return { ok: true, jid: pnToLid.get(normal(request.jid)) ?? null };
    case 'logout':
      if (sock) await sock.logout();
      return { ok: true };
    case 'stop':
      stopping = true;
      if (sock) sock.end(undefined);
      setImmediate(() => process.exit(0));
      return { ok: true };
    default:
      return { ok: false, kind: 'invalid', error: `unknown request ${request.op}` };
  }
}

const lines = createInterface({ input: process.stdin });
lines.on('line', (line) => {
  let message;
  try { message = JSON.parse(line); } catch { diag('unreadable request line'); return; }
  if (message.auth_reply !== undefined) {
    const waiter = pendingAuth.get(message.auth_reply);
    pendingAuth.delete(message.auth_reply);
    if (!waiter) return;
    if (message.ok) waiter.resolve(message.values ?? {}); else waiter.reject(new Error(message.error ?? 'auth store failed'));
    return;
  }
  handle(message).then(
    (reply) => out({ id: message.id, ...reply }),
    (error) => {
      const text = error?.message ?? String(error);
      out({ id: message.id, ok: false, kind: failureKind(text), error: text });
    },
  );
});
lines.on('close', () => { stopping = true; process.exit(0); });
