// The extension's side of the browser channel: one native port to com.tavrin.nmhost, one reply per
// command, DOM events forwarded while a recording has armed the page.
const HOST = "com.tavrin.nmhost";
let port = null;
let armedTab = null;
let upload = null; // {name, mime, chunks, parts}

function connect() {
  port = chrome.runtime.connectNative(HOST);
  port.onMessage.addListener((message) => {
    handle(message).catch((e) => reply(message.id, false, null, String(e && e.message ? e.message : e)));
  });
  port.onDisconnect.addListener(() => {
    port = null;
    setTimeout(connect, 300);
  });
  port.postMessage({ event: "hello", browser: "chrome", version: "test-1" });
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
  try {
    return await chrome.tabs.sendMessage(tab.id, message);
  } catch (e) {
    return null; // no content script there (a browser page, or still loading)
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

async function handle(message) {
  if (message.event !== undefined || message.id === undefined) return;
  const id = message.id;
  const tab = await activeTab();
  switch (message.cmd) {
    case "tab_info":
      return reply(id, !!tab, tab ? tab.url : null, tab ? null : "no active tab");
    case "focus":
      if (tab) await chrome.windows.update(tab.windowId, { focused: true });
      return reply(id, !!tab, null, null);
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

connect();
