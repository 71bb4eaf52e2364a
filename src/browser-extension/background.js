// The extension's side of the Tavrin browser channel: one native port to the host com.tavrin.nmhost,
// which relays to the desktop program; one reply per command; the page's DOM events forwarded while a
// recording has armed its tab.
const HOST = "com.tavrin.nmhost";
// A refused or closed port is tried again, sooner after a link that worked; the alarm wakes a worker the
// browser stopped meanwhile, so that a Tavrin started later (or allowed later) is found within a minute.
const RETRY_FIRST_MS = 300;
const RETRY_LAST_MS = 10000;
let port = null;
let retryMs = RETRY_FIRST_MS;
let retryTimer = null;
let armedTab = null;
let upload = null; // {name, mime, chunks, parts}

// Which browser this is, as the desktop's status names it.
function browserName() {
  const brands = (navigator.userAgentData && navigator.userAgentData.brands) || [];
  return brands.some((b) => /Edge/i.test(b.brand)) ? "edge" : "chrome";
}

function connect() {
  if (port) return;
  retryTimer = null;
  const opened = chrome.runtime.connectNative(HOST);
  port = opened;
  opened.onMessage.addListener((message) => {
    retryMs = RETRY_FIRST_MS;
    handle(message).catch((e) => reply(message.id, false, null, String(e && e.message ? e.message : e)));
  });
  opened.onDisconnect.addListener(() => {
    // Reading lastError marks it handled: "Access to the specified native messaging host is forbidden."
    // until Tavrin allows this extension, "Specified native messaging host not found." before it registered.
    void chrome.runtime.lastError;
    if (port === opened) port = null;
    scheduleConnect();
  });
  opened.postMessage({ event: "hello", browser: browserName(), version: chrome.runtime.getManifest().version });
}

function scheduleConnect() {
  if (port || retryTimer !== null) return;
  retryTimer = setTimeout(connect, retryMs);
  retryMs = Math.min(retryMs * 2, RETRY_LAST_MS);
}

function reply(id, ok, value, error) {
  if (!port || id === undefined) return;
  const message = { id, ok };
  if (value !== null && value !== undefined) message.value = String(value);
  if (error !== null && error !== undefined) message.error = String(error);
  port.postMessage(message);
}

function send(event) {
  if (port) port.postMessage(event);
}

async function activeTab() {
  const tabs = await chrome.tabs.query({ active: true, lastFocusedWindow: true });
  if (tabs.length) return tabs[0];
  const any = await chrome.tabs.query({ active: true });
  return any[0];
}

async function toPage(tab, message) {
  if (!tab) return null;
  try {
    return await chrome.tabs.sendMessage(tab.id, message);
  } catch (e) {
    // A tab opened before the extension was loaded has no content script yet: put one there once.
    try {
      await chrome.scripting.executeScript({ target: { tabId: tab.id }, files: ["content.js"] });
      return await chrome.tabs.sendMessage(tab.id, message);
    } catch (again) {
      return null; // a page the extension may not script (a browser page), or one still loading
    }
  }
}

function waitComplete(tabId, limitMs) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      chrome.tabs.onUpdated.removeListener(listener);
      resolve(false);
    }, limitMs);
    function listener(id, info) {
      if (id === tabId && info.status === "complete") {
        clearTimeout(timer);
        chrome.tabs.onUpdated.removeListener(listener);
        resolve(true);
      }
    }
    chrome.tabs.onUpdated.addListener(listener);
  });
}

const NEEDS_TAB = new Set(["focus", "navigate", "screenshot", "arm", "call", "file_end"]);

async function handle(message) {
  if (message.event !== undefined || message.id === undefined) return;
  const id = message.id;
  const tab = await activeTab();
  if (!tab && NEEDS_TAB.has(message.cmd)) return reply(id, false, null, "no active tab");
  switch (message.cmd) {
    case "tab_info":
      return reply(id, !!tab, tab ? tab.url : null, tab ? null : "no active tab");
    case "focus":
      await chrome.windows.update(tab.windowId, { focused: true });
      return reply(id, true, null, null);
    case "navigate": {
      const done = waitComplete(tab.id, 15000);
      await chrome.tabs.update(tab.id, { url: message.url });
      return reply(id, await done, null, null);
    }
    case "screenshot": {
      const url = await chrome.tabs.captureVisibleTab(tab.windowId, { format: "png" });
      return reply(id, true, url.slice(url.indexOf(",") + 1), null);
    }
    case "eval":
      return reply(id, false, null, "unsupported");
    case "arm": {
      armedTab = tab.id;
      const answer = await toPage(tab, { arm: true });
      return reply(id, true, answer ? "armed" : "armed_no_page", null);
    }
    case "disarm":
      armedTab = null;
      if (tab) await toPage(tab, { arm: false });
      return reply(id, true, null, null);
    case "call": {
      const answer = await toPage(tab, { call: message.func, args: message.args || [] });
      if (!answer) return reply(id, false, null, "not_found");
      return reply(id, answer.ok, answer.value, answer.error);
    }
    case "file_begin":
      upload = { name: message.name, mime: message.mime, chunks: message.chunks, parts: [] };
      return reply(id, true, null, null);
    case "file_chunk":
      if (!upload || message.seq !== upload.parts.length) return reply(id, false, null, "out of order");
      upload.parts.push(message.b64);
      return reply(id, true, null, null);
    case "file_end": {
      if (!upload || upload.parts.length !== upload.chunks) return reply(id, false, null, "incomplete");
      const answer = await toPage(tab, { attach: upload, selector: message.selector });
      if (!answer || !answer.ok) return reply(id, false, null, answer ? answer.error : "not_found");
      upload = null;
      return reply(id, true, null, null);
    }
    default:
      return reply(id, false, null, "unknown command");
  }
}

chrome.runtime.onMessage.addListener((message, sender) => {
  if (message.dom && sender.tab && sender.tab.id === armedTab) send({ event: "dom", payload: message.dom });
});

chrome.tabs.onUpdated.addListener(async (tabId, info, tab) => {
  if (tabId !== armedTab) return;
  if (info.url) send({ event: "dom", payload: { type: "navigate", url: info.url } });
  if (info.status === "complete") {
    const answer = await toPage(tab, { arm: true });
    send({ event: "status", state: answer ? "capturing" : "armed_no_page" });
  }
});

chrome.alarms.create("tavrin-reconnect", { periodInMinutes: 1 });
chrome.alarms.onAlarm.addListener(() => connect());
chrome.runtime.onStartup.addListener(() => connect());
connect();
