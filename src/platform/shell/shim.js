// window.__QV__: the page's road to the core, the same under every backend.
// Injected before the interface's own scripts; `config.backend` is "webkit"
// (the GTK window: commands go to ipc://localhost, events arrive through
// evaluated scripts) or "bridge" (the loopback bridge: commands are POSTs to
// /ipc/<name> and events arrive on the /events WebSocket, both carrying the
// token from the address's "#t=" fragment). The bridge's socket is kept
// alive: a heartbeat finds one that died or went silent, a lost one is
// opened again, and `onConnection` tells the interface, which then reads
// what it missed from the logs. `config.kept` holds the values the bridge
// kept of the page's local storage.
(function (config) {
  "use strict";
  if (window.__QV__) return;
  const bridge = config.backend === "bridge";
  const listeners = new Map(); // event name -> Set of callbacks
  const channels = new Map(); // channel number -> Channel
  let nextChannel = 1;

  let token = "";
  if (bridge) {
    const found = /(?:^#|&)t=([0-9A-Za-z]+)/.exec(location.hash);
    try {
      if (found) sessionStorage.setItem("__qv_token", found[1]);
      token = found ? found[1] : sessionStorage.getItem("__qv_token") || "";
    } catch (_) {
      token = found ? found[1] : "";
    }
  }

  function report(error) {
    if (typeof console !== "undefined") console.error(error);
  }

  // The bridge keeps what the page keeps in its local storage ("quorvel."
  // keys): each start of the bridge is a new origin whose storage is empty,
  // so the kept values go back in before the interface (or the appearance
  // script of the page) reads them, and each change is handed back, in order.
  let keeping = Promise.resolve();
  function keep(key, value) {
    if (!bridge) return;
    const body = JSON.stringify({ key: String(key), value: value === null ? null : String(value) });
    const headers = { "content-type": "application/json", "x-qv-token": token };
    // A page that is closing still sends a small change.
    const keepalive = body.length < 60000;
    keeping = keeping.then(() => fetch("/__qv/keep", { method: "POST", headers, body, keepalive }).catch(report));
  }
  if (bridge && config.kept) {
    try {
      for (const [key, value] of Object.entries(config.kept)) localStorage.setItem(key, value);
    } catch (_) {
      // Storage refused: the page starts from its defaults.
    }
  }

  function deliverEvent(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const callback of [...set]) {
      try {
        callback({ event, payload });
      } catch (error) {
        report(error);
      }
    }
  }

  function deliverChannel(id, value) {
    const channel = channels.get(id);
    if (!channel) return;
    try {
      channel.onmessage(value);
    } catch (error) {
      report(error);
    }
  }

  function bytesFromBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes.buffer;
  }

  // The connection to the core: "connecting" until the bridge's socket
  // first says hello, "open", and "reconnecting" after it was lost.
  let state = bridge ? "connecting" : "open";
  const watchers = new Set();
  function tell(watcher) {
    try {
      watcher(state);
    } catch (error) {
      report(error);
    }
  }
  function setState(next) {
    if (state === next) return;
    state = next;
    for (const watcher of [...watchers]) tell(watcher);
  }
  function onConnection(callback) {
    watchers.add(callback);
    tell(callback);
    return () => watchers.delete(callback);
  }

  // The bridge: one WebSocket per page; calls wait until it has said hello,
  // so the core knows which page a call's channels belong to. A ping goes
  // out after kQuietMs without a frame; no answer within kPatienceMs (or no
  // hello that long after opening) and the socket counts as lost.
  const kQuietMs = 10000;
  const kPatienceMs = 15000;
  let client = "";
  let ready = Promise.resolve();
  let connected = null; // resolves `ready`
  if (bridge) {
    let socket = null;
    let openedAt = 0;
    let heardAt = 0;
    let pingedAt = 0; // of the unanswered ping; 0 when none
    let pings = 0;
    let attempts = 0;
    ready = new Promise((resolve) => (connected = resolve));

    const receive = (message) => {
      heardAt = Date.now();
      pingedAt = 0;
      let frame;
      try {
        frame = JSON.parse(message.data);
      } catch (error) {
        report(error);
        return;
      }
      if ("hello" in frame) {
        client = frame.hello;
        attempts = 0;
        setState("open");
        connected();
      } else if ("event" in frame) {
        deliverEvent(frame.event, frame.payload);
      } else if ("channel" in frame) {
        deliverChannel(frame.channel, "bytes" in frame ? bytesFromBase64(frame.bytes) : frame.data);
      } else if ("eval" in frame) {
        // Scripts of the core load from the bridge itself, which the page's
        // policy allows ('self'), one use each.
        const script = document.createElement("script");
        script.src = "/__qv/eval/" + frame.eval + "?t=" + encodeURIComponent(token);
        script.onload = script.onerror = () => script.remove();
        (document.head || document.documentElement).appendChild(script);
      }
    };

    const connect = () => {
      const scheme = location.protocol === "https:" ? "wss" : "ws";
      const opened = new WebSocket(scheme + "://" + location.host + "/events?t=" + encodeURIComponent(token));
      socket = opened;
      openedAt = heardAt = Date.now();
      pingedAt = 0;
      opened.onmessage = (message) => {
        if (socket === opened) receive(message);
      };
      opened.onclose = () => {
        if (socket === opened) lose();
      };
    };

    // The page the core knew on the lost socket is gone, and its channels
    // with it: each is told, so what it fed can end. Calls wait for the next
    // socket, opened after a pause that grows to 5 s.
    const lose = () => {
      const old = socket;
      socket = null;
      client = "";
      old.onmessage = old.onclose = null;
      old.close();
      if (state === "open") {
        ready = new Promise((resolve) => (connected = resolve));
        setState("reconnecting");
      }
      const gone = [...channels.values()];
      channels.clear();
      for (const channel of gone) {
        try {
          channel.onclose();
        } catch (error) {
          report(error);
        }
      }
      setTimeout(connect, Math.min(250 * 2 ** attempts++, 5000));
    };

    setInterval(() => {
      if (!socket) return;
      const now = Date.now();
      if (!client) {
        if (now - openedAt > kPatienceMs) lose();
      } else if (pingedAt) {
        if (now - pingedAt > kPatienceMs) lose();
      } else if (now - heardAt >= kQuietMs) {
        pingedAt = now;
        socket.send(JSON.stringify({ ping: ++pings }));
      }
    }, 1000);
    connect();
  }

  const kWholeAnswerBytes = 512 * 1024;

  async function invoke(name, args, headers) {
    await ready;
    const sent = {};
    for (const [key, value] of Object.entries(headers || {})) sent[key.toLowerCase()] = String(value);
    let body;
    if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
      body = args;
      sent["content-type"] = "application/octet-stream";
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      sent["content-type"] = "application/json";
    }
    let url;
    if (bridge) {
      url = "/ipc/" + encodeURIComponent(name);
      sent["x-qv-token"] = token;
      if (client) sent["x-qv-client"] = client;
    } else {
      url = "ipc://localhost/" + encodeURIComponent(name);
    }
    let response;
    try {
      response = await fetch(url, { method: "POST", body, headers: sent });
    } catch (error) {
      throw String((error && error.message) || error);
    }
    // A long answer (a session's history) is taken whole before it is
    // decoded: gathered outside the page's thread and decoded at once, it is
    // ready sooner than decoded piece by piece on the page's thread as it
    // arrives.
    const length = Number(response.headers.get("content-length"));
    const text = bridge && length >= kWholeAnswerBytes ? await (await response.blob()).text() : await response.text();
    if (!response.ok) throw text;
    return text === "" ? null : JSON.parse(text);
  }

  async function listen(event, callback) {
    await invoke("plugin:event|listen", { event, handler: 0 });
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(callback);
    return () => {
      set.delete(callback);
      invoke("plugin:event|unlisten", { event }).catch(() => {});
    };
  }

  // `onclose` runs when the core can no longer write to the channel (the
  // bridge's socket, and the page the core knew on it, was lost).
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      this.onclose = () => {};
      channels.set(this.id, this);
    }
    close() {
      if (!channels.delete(this.id)) return;
      invoke("plugin:__CHANNEL__|drop", { id: this.id }).catch(() => {});
    }
    toString() {
      return "__CHANNEL__:" + this.id;
    }
    toJSON() {
      return this.toString();
    }
  }

  function assetUrl(path) {
    const encoded = String(path)
      .split("/")
      .map((part) => encodeURIComponent(part))
      .join("/")
      .replace(/^\/+/, "");
    if (bridge) return "/asset/" + encoded + "?t=" + encodeURIComponent(token);
    return "asset://localhost/" + encoded;
  }

  // A page that sets the window's theme itself ("system" passes none) is
  // left to do so: the window stops following its colour scheme.
  let pageSetsTheme = false;
  const api = {
    invoke: (name, args, headers) => {
      if (name === "plugin:window|set_theme") pageSetsTheme = true;
      return invoke(name, args, headers);
    },
    listen,
    emit: (event, payload) => invoke("plugin:event|emit", { event, payload }),
    emitTo: (target, event, payload) => invoke("plugin:event|emit_to", { target, event, payload }),
    Channel,
    assetUrl,
    onConnection,
    keep,
    backend: bridge ? "bridge" : "webkit",
  };
  // Called by the core (evaluated scripts under WebKit).
  Object.defineProperties(api, {
    event: { value: deliverEvent },
    channel: { value: deliverChannel },
    channelBytes: { value: (id, text) => deliverChannel(id, bytesFromBase64(text)) },
  });
  Object.defineProperty(window, "__QV__", { value: Object.freeze(api) });

  // The dialog plugin's page script: alert and confirm as message dialogs.
  if (!bridge) {
    window.alert = (message) => {
      invoke("plugin:dialog|message", { message: String(message), kind: "info" }).catch(report);
    };
    window.confirm = (message) =>
      invoke("plugin:dialog|message", { message: String(message), buttons: "OkCancel" }).then(
        (answer) => answer === "Ok"
      );
  }

  // The window (its header bar) follows the page's light or dark mode: the
  // computed color-scheme of the document, whenever the page changes it;
  // a page that names neither leaves the window to the system, and so does
  // one that sets the window's theme itself.
  if (!bridge) {
    let applied;
    const followScheme = () => {
      if (pageSetsTheme || !document.documentElement) return;
      const scheme = getComputedStyle(document.documentElement).colorScheme || "";
      const dark = /\bdark\b/.test(scheme);
      const light = /\blight\b/.test(scheme);
      const theme = dark && !light ? "dark" : light && !dark ? "light" : null;
      if (theme === applied) return;
      applied = theme;
      invoke("plugin:window|set_theme", { value: theme }).catch(report);
    };
    const watchScheme = () => {
      followScheme();
      const observer = new MutationObserver(followScheme);
      observer.observe(document.documentElement, { attributes: true });
      if (document.head) observer.observe(document.head, { childList: true, subtree: true, characterData: true });
    };
    if (document.readyState === "loading") {
      document.addEventListener("DOMContentLoaded", watchScheme, { once: true });
    } else {
      watchScheme();
    }
    window.addEventListener("load", followScheme);
  }

  // The opener plugin's page script: links meant for a new window (target
  // "_blank", or Control or Shift held) open in the user's browser.
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const path = event.composedPath ? event.composedPath() : [event.target];
    const link = path.find((node) => node instanceof HTMLAnchorElement && node.href);
    if (!link) return;
    if (!(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new URL(link.href, location.href);
    } catch (_) {
      return;
    }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch(report);
  });
})
