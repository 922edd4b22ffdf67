// The page's runtime: the one path from the page to the program. The host
// injects it before the page's own scripts (or the page's test harness
// does); it defines window.corvane:
//
//   corvane.call(name, ...args)   -> Promise of App's result; rejects with the error text
//   corvane.on(event, fn)         -> unsubscribe function
//   corvane.shell(name, ...args)  -> a function of the host (see below)
//   corvane.window.minimise() / toggleMaximise() / isMaximised() / setTheme("dark"|"light")
//   corvane.clipboard.getText()   -> "" when unavailable; setText(t) -> false when unavailable
//   corvane.onFileDrop(fn)        -> fn(paths) for files dropped on the window
//   corvane.resizable             -> set false to turn off resizing at the window edges
//
// Messages (JSON text): {"id":N,"call":"Name","args":[...]} and
// {"id":N,"shell":"name","args":[...]} out; {"id":N,"result":...},
// {"id":N,"error":"text"} and {"event":"name","data":...} in.
//
// Transports, first found wins: WebKitGTK's message handler "corvane",
// WebView2's chrome.webview, or a function window.__corvanePost (tests).
// Replies come back through window.__corvaneReceive (or WebView2's message
// event). Elements whose CSS property --corvane-drag is "drag" move the
// window; "no-drag" on an inner element keeps it a control.
(() => {
  "use strict";
  if (window.corvane) return;

  const wk = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  const wv = window.chrome && window.chrome.webview;
  let post = null;
  if (wk) post = (text) => wk.postMessage(text);
  else if (wv) post = (text) => wv.postMessage(text);
  else if (typeof window.__corvanePost === "function") post = (text) => window.__corvanePost(text);

  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();

  function send(kind, name, args) {
    return new Promise((resolve, reject) => {
      if (!post) {
        reject("bridge unavailable");
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        post(JSON.stringify({ id, [kind]: name, args }));
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message ? e.message : e));
      }
    });
  }

  function receive(message) {
    let m;
    try {
      m = typeof message === "string" ? JSON.parse(message) : message;
    } catch (e) {
      console.error("corvane: unreadable message", e);
      return;
    }
    if (!m || typeof m !== "object") return;
    if (typeof m.event === "string") {
      const set = listeners.get(m.event);
      if (!set) return;
      for (const fn of [...set]) {
        try {
          fn(m.data);
        } catch (e) {
          console.error(e);
        }
      }
      return;
    }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if ("error" in m) p.reject(m.error);
    else p.resolve(m.result);
  }

  function on(name, fn) {
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    set.add(fn);
    return () => set.delete(fn);
  }

  const shell = (name, ...args) => send("shell", name, args);

  const api = {
    call: (name, ...args) => send("call", name, args),
    on,
    shell,
    window: Object.freeze({
      minimise: () => shell("minimise"),
      toggleMaximise: () => shell("toggleMaximise"),
      isMaximised: () => shell("isMaximised").catch(() => false),
      setTheme: (theme) => shell("setTheme", theme),
    }),
    clipboard: Object.freeze({
      getText: () => shell("clipboardGet").catch(() => ""),
      setText: (text) => shell("clipboardSet", String(text)).catch(() => false),
    }),
    onFileDrop: (fn) => on("shell:files-dropped", fn),
    resizable: true,
  };
  Object.defineProperty(window, "corvane", { value: api, writable: false, configurable: false });
  Object.defineProperty(window, "__corvaneReceive", { value: receive, writable: false, configurable: false });
  if (wv) wv.addEventListener("message", (e) => receive(e.data));

  // Window moves and edge resizing for the frameless window.
  const EDGE = 5;
  function dragRegion(el) {
    for (; el && el.nodeType === 1; el = el.parentElement) {
      const v = getComputedStyle(el).getPropertyValue("--corvane-drag").trim();
      if (v === "drag") return true;
      if (v === "no-drag") return false;
    }
    return false;
  }
  function edgeAt(x, y) {
    if (!api.resizable) return "";
    const w = window.innerWidth;
    const h = window.innerHeight;
    const v = y < EDGE ? "n" : y >= h - EDGE ? "s" : "";
    const hz = x < EDGE ? "w" : x >= w - EDGE ? "e" : "";
    return v + hz;
  }
  const cursors = { n: "ns-resize", s: "ns-resize", e: "ew-resize", w: "ew-resize",
                    ne: "nesw-resize", sw: "nesw-resize", nw: "nwse-resize", se: "nwse-resize" };
  let cursorSet = false;
  window.addEventListener("mousemove", (e) => {
    const edge = edgeAt(e.clientX, e.clientY);
    if (edge) {
      document.documentElement.style.cursor = cursors[edge];
      cursorSet = true;
    } else if (cursorSet) {
      document.documentElement.style.cursor = "";
      cursorSet = false;
    }
  });
  window.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    const edge = edgeAt(e.clientX, e.clientY);
    if (edge) {
      e.preventDefault();
      shell("resize", edge).catch(() => {});
    } else if (dragRegion(e.target)) {
      e.preventDefault();
      if (e.detail === 2) shell("toggleMaximise").catch(() => {});
      else shell("drag").catch(() => {});
    }
  });
})();
