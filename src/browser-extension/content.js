// The page functions the Tavrin desktop program calls by name, and the recorder of the user's actions while
// a recording has armed the page.
(() => {
  if (globalThis.__tavrinLoaded) return;
  globalThis.__tavrinLoaded = true;

  // The element a selector names: its CSS selector (the nth match when it gives one), else, when the page
  // changed under a recorded selector, the one element of the same tag and role that shows the recorded
  // nearby text.
  function find(selector) {
    if (!selector || typeof selector.css !== "string") return null;
    let all = [];
    try {
      all = document.querySelectorAll(selector.css);
    } catch (e) {}
    const hit = all[selector.nth || 0];
    if (hit) return hit;
    return typeof selector.nearbyText === "string" && selector.nearbyText ? findByText(selector) : null;
  }

  function findByText(selector) {
    const wanted = selector.nearbyText.trim();
    const tag = typeof selector.tag === "string" && /^[a-z][a-z0-9-]*$/i.test(selector.tag) ? selector.tag : "*";
    const matches = [...document.querySelectorAll(tag)].filter((e) => {
      if (selector.role && roleOf(e) !== selector.role) return false;
      return nearbyTextOf(e) === wanted;
    });
    return matches.length === 1 ? matches[0] : null;
  }

  function centre(element) {
    const r = element.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) return null;
    return `${r.left + r.width / 2},${r.top + r.height / 2}`;
  }

  function fire(element, type) {
    element.dispatchEvent(new Event(type, { bubbles: true }));
  }

  function setValue(element, text) {
    const proto = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    const setter = Object.getOwnPropertyDescriptor(proto, "value").set;
    setter.call(element, text);
    fire(element, "input");
    fire(element, "change");
  }

  function pointerClick(x, y) {
    const target = document.elementFromPoint(x, y);
    if (!target) return "no element";
    for (const type of ["pointerdown", "mousedown", "pointerup", "mouseup"]) {
      target.dispatchEvent(new MouseEvent(type, { bubbles: true, clientX: x, clientY: y }));
    }
    target.click();
    return "ok";
  }

  function listbox(element) {
    const id = element && element.getAttribute("aria-controls");
    return (id && document.getElementById(id)) || document.querySelector("[role=listbox]");
  }

  function visible(element) {
    return !!element && !element.hidden && element.getClientRects().length > 0;
  }

  function visibleOptions(element) {
    const box = listbox(element);
    if (!visible(box)) return [];
    return [...box.querySelectorAll("[role=option]")].filter(visible);
  }

  // One line of at most 80 characters, double quotes made single so that a label's quotes stay its own.
  function snapshotText(text) {
    return typeof text === "string" ? text.replace(/\s+/g, " ").trim().replace(/"/g, "'").slice(0, 80) : "";
  }

  function labelOf(element) {
    const label = element.labels && element.labels[0] ? element.labels[0].innerText : "";
    return element.getAttribute("aria-label") || label || element.innerText || element.getAttribute("placeholder") || element.getAttribute("title") || "";
  }

  function isCombobox(element) {
    return element.getAttribute("role") === "combobox" || element.hasAttribute("aria-autocomplete");
  }

  const functions = {
    __tavrinReadyState: () => document.readyState,
    __tavrinPageText: () => document.body.innerText,
    __tavrinViewport: () => `${window.innerWidth},${window.innerHeight}`,
    // The page's visible controls as indexed lines `[i] role "label" value="…"`, at most 100. Each is
    // marked data-tavrin-idx="i" until the next snapshot, so `[data-tavrin-idx="i"]` addresses it.
    __tavrinSnapshot: () => {
      for (const old of document.querySelectorAll("[data-tavrin-idx]")) old.removeAttribute("data-tavrin-idx");
      const items = [...document.querySelectorAll("a,button,input,select,textarea,[role]")].filter(visible).slice(0, 100);
      return items
        .map((e, i) => {
          e.setAttribute("data-tavrin-idx", String(i));
          const role = snapshotText(roleOf(e) || e.tagName.toLowerCase()).split(" ")[0];
          let line = `[${i}] ${role}`;
          const label = snapshotText(labelOf(e));
          if (label) line += ` "${label}"`;
          // A password's value is never shown.
          const value = role === "password" || e instanceof HTMLButtonElement ? "" : snapshotText(e.value);
          if (value) line += ` value="${value}"`;
          return line;
        })
        .join("\n");
    },
    __tavrinClickAt: (x, y) => pointerClick(x, y),
    __tavrinPointerClickAt: (x, y) => pointerClick(x, y),
    __tavrinNavigateFragment: (fragment) => {
      location.hash = fragment;
      return "ok";
    },
    __tavrinElementPresent: (selector) => (find(selector) ? "yes" : "no"),
    __tavrinLocateRect: (selector) => {
      const element = find(selector);
      return element ? centre(element) || "skip" : "not_found";
    },
    __tavrinActuate: (request) => {
      const element = find(request.selector);
      if (!element) return "not_found";
      if (request.type === "click") {
        element.click();
        return "ok";
      }
      if (request.type === "change") {
        if (element instanceof HTMLSelectElement) {
          const option = [...element.options].find((o) => o.text === request.value || o.value === request.value);
          if (!option) return "no such option";
          element.value = option.value;
          fire(element, "change");
        } else {
          setValue(element, request.value);
        }
        if (request.submit && element.form) element.form.requestSubmit();
        return "ok";
      }
      return "unknown type";
    },
    __tavrinInsertText: (selector, text, submit) => {
      const element = find(selector);
      if (!element) return "not_found";
      if (element instanceof HTMLSelectElement) return "select";
      if (!(element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement)) return "noexec";
      element.focus();
      setValue(element, text);
      if (submit && element.form) element.form.requestSubmit();
      return "typed";
    },
    __tavrinPressKey: (selector, key) => {
      const element = find(selector);
      if (!element) return "not_found";
      for (const type of ["keydown", "keyup"]) element.dispatchEvent(new KeyboardEvent(type, { key, bubbles: true }));
      if (key === "Enter" && element.form) element.form.requestSubmit();
      return "ok";
    },
    __tavrinAddRowRect: () => {
      const button = document.querySelector("[data-tavrin-add-row]");
      return button ? centre(button) || "not_found" : "not_found";
    },
    __tavrinMenuOpen: () => (visible(document.querySelector("[role=listbox]")) ? "yes" : "no"),
    __tavrinIsCombobox: (selector) => {
      const element = find(selector);
      return element && isCombobox(element) ? "yes" : "no";
    },
    __tavrinComboFilter: (selector) => {
      const element = find(selector);
      return element && isCombobox(element) ? "typed" : "no";
    },
    __tavrinComboCommitRect: (selector) => {
      const options = visibleOptions(find(selector));
      return options.length ? centre(options[0]) : "enter";
    },
    __tavrinComboResolve: (text) => {
      const field = document.activeElement;
      const options = visibleOptions(field && isCombobox(field) ? field : null);
      if (!options.length) return "pending";
      const match = options.find((o) => o.textContent.trim().toLowerCase().includes(String(text).toLowerCase()));
      return match ? `rect:${centre(match)}:${match.textContent.trim()}` : "none";
    },
    __tavrinDismissOpen: () => {
      const box = document.querySelector("[role=listbox]");
      if (box) box.hidden = true;
      return "ok";
    },
  };

  function call(name, args) {
    if (name === "__tavrinReadBack") {
      const element = find(args[0]);
      if (!element) return { ok: false, error: "not_found" };
      const value = "value" in element ? element.value : element.textContent;
      return { ok: true, value: String(value) };
    }
    const fn = functions[name];
    if (!fn) return { ok: false, error: "unknown function " + name };
    return { ok: true, value: String(fn(...args)) };
  }

  function attach(upload, selector) {
    const input = find(selector);
    if (!input || input.type !== "file") return { ok: false, error: "not_found" };
    const bytes = upload.parts.map((b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));
    const transfer = new DataTransfer();
    transfer.items.add(new File(bytes, upload.name, { type: upload.mime }));
    input.files = transfer.files;
    fire(input, "input");
    fire(input, "change");
    return { ok: true };
  }

  // ---- Recording --------------------------------------------------------------------------------------

  let armed = false;

  function roleOf(element) {
    if (element instanceof HTMLInputElement && element.type === "password") return "password";
    return element.getAttribute("role") || implicitRole(element);
  }

  function nearbyTextOf(element) {
    const near = element.labels && element.labels[0] ? element.labels[0].innerText : element.innerText || element.getAttribute("aria-label") || "";
    return near.trim().slice(0, 80);
  }

  function describe(element) {
    const selector = { css: cssOf(element), tag: element.tagName.toLowerCase() };
    const role = roleOf(element);
    if (role) selector.role = role;
    const near = nearbyTextOf(element);
    if (near) selector.nearbyText = near;
    const ancestors = [];
    for (let a = element.parentElement; a && a !== document.body && ancestors.length < 3; a = a.parentElement) {
      ancestors.push(a.outerHTML.slice(0, a.outerHTML.indexOf(">") + 1));
    }
    if (ancestors.length) selector.ancestors = ancestors;
    return selector;
  }

  function implicitRole(element) {
    const tag = element.tagName.toLowerCase();
    if (tag === "a") return "link";
    if (tag === "button") return "button";
    if (tag === "input" || tag === "textarea") return "textbox";
    return null;
  }

  function cssOf(element) {
    if (element.id) return "#" + CSS.escape(element.id);
    const parts = [];
    for (let e = element; e && e.nodeType === 1 && e !== document.documentElement; e = e.parentElement) {
      if (e.id) {
        parts.unshift("#" + CSS.escape(e.id));
        break;
      }
      const same = [...e.parentElement.children].filter((c) => c.tagName === e.tagName);
      parts.unshift(e.tagName.toLowerCase() + (same.length > 1 ? `:nth-of-type(${same.indexOf(e) + 1})` : ""));
    }
    return parts.join(" > ");
  }

  function report(payload) {
    chrome.runtime.sendMessage({ dom: { url: location.href, ...payload } }).catch(() => {});
  }

  function watchConsequence() {
    const started = performance.now();
    let added = 0;
    let removed = 0;
    let changed = 0;
    const observer = new MutationObserver((records) => {
      for (const r of records) {
        added += r.addedNodes.length;
        removed += r.removedNodes.length;
        if (r.type !== "childList") changed += 1;
      }
    });
    observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
    setTimeout(() => {
      observer.disconnect();
      report({ type: "consequence", consequence: { settleMs: Math.round(performance.now() - started), added, removed, changed } });
    }, 300);
  }

  const target = (event) => (event.target instanceof Element ? event.target.closest("a,button,input,select,textarea,[role]") || event.target : null);

  // Enter on a button, or in a form's field, makes the page click a button too (a click with no pointer
  // behind it, detail 0): that click is the key's effect, and the key is what is recorded.
  let enterDown = null;
  document.addEventListener("click", (event) => {
    const element = target(event);
    if (!armed || !element) return;
    if (event.detail === 0 && enterDown !== null && performance.now() - enterDown < 1000) return;
    report({ type: "click", selector: describe(element) });
    watchConsequence();
  }, true);
  document.addEventListener("change", (event) => {
    const element = target(event);
    if (!armed || !element || !("value" in element)) return;
    report({ type: "change", selector: describe(element), value: element.type === "file" ? [...element.files].map((f) => f.name).join(",") : element.value });
  }, true);
  document.addEventListener("keyup", () => {
    enterDown = null;
  }, true);
  document.addEventListener("keydown", (event) => {
    enterDown = event.key === "Enter" ? performance.now() : null;
    const element = target(event);
    if (!armed || !element || (event.key !== "Enter" && event.key !== "Escape" && event.key !== "Tab")) return;
    report({ type: "key", selector: describe(element), value: event.key });
  }, true);

  chrome.runtime.onMessage.addListener((message, sender, respond) => {
    if (message.arm !== undefined) {
      armed = message.arm;
      if (armed) report({ type: "ready" });
      respond({ ok: true });
    } else if (message.call) {
      try {
        respond(call(message.call, message.args));
      } catch (e) {
        respond({ ok: false, error: String(e && e.message ? e.message : e) });
      }
    } else if (message.attach) {
      respond(attach(message.attach, message.selector));
    }
    return false;
  });
})();
