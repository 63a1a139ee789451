(function () {
  "use strict";
  var w = typeof window !== "undefined" ? window : globalThis;
  if (w.__tolvexAgent) {
    return;
  }
  w.__tolvexAgent = true;

  var ENDPOINT = "/__tolvex/events";
  var MAX_QUEUE = 50;
  var FLUSH_MS = 1000;
  var MAX_BODY = 262144;
  var MAX_PREVIEW = 512;

  var con = w.console || {};
  function keep(name) {
    var f = con[name];
    return typeof f === "function" ? f.bind(con) : function () {};
  }
  var orig = {
    log: keep("log"),
    info: keep("info"),
    warn: keep("warn"),
    error: keep("error"),
    debug: keep("debug"),
    fetch: typeof w.fetch === "function" ? w.fetch.bind(w) : null,
    XHR: w.XMLHttpRequest,
    WebSocket: w.WebSocket,
    EventSource: w.EventSource,
    setTimeout: w.setTimeout.bind(w),
    clearTimeout: w.clearTimeout ? w.clearTimeout.bind(w) : function () {}
  };

  var cfg = { token: "", frames: false, bodies: false };
  try {
    var script = w.document && w.document.currentScript;
    var src = script && script.src ? String(script.src) : "";
    var q = src.indexOf("?");
    if (q >= 0) {
      var params = new URLSearchParams(src.slice(q + 1));
      cfg.token = params.get("t") || "";
      cfg.frames = params.get("f") === "1";
      cfg.bodies = params.get("b") === "1";
    }
  } catch (e) {
    cfg = { token: "", frames: false, bodies: false };
  }

  function randomId(prefix) {
    try {
      if (w.crypto && typeof w.crypto.randomUUID === "function") {
        return w.crypto.randomUUID();
      }
    } catch (e) {}
    return prefix + "-" + Date.now() + "-" + Math.random();
  }

  var tabId;
  try {
    var store = w.sessionStorage;
    tabId = store.getItem("tolvex.tabId");
    if (!tabId) {
      tabId = randomId("t");
      store.setItem("tolvex.tabId", tabId);
    }
  } catch (e) {
    tabId = "t-" + Date.now();
  }

  var queue = [];
  var timer = null;
  var guarded = false;

  // Runs the agent's own work with instrumentation switched off, so that
  // nothing it does (serialising, sending, reporting its own failure) is
  // recorded in turn.
  function guard(fn) {
    if (guarded) {
      return;
    }
    guarded = true;
    try {
      fn();
    } catch (e) {
      try {
        orig.error("[tolvex-agent]", e);
      } catch (ignored) {}
    } finally {
      guarded = false;
    }
  }

  function send(beacon) {
    if (timer !== null) {
      orig.clearTimeout(timer);
      timer = null;
    }
    if (queue.length === 0) {
      return;
    }
    var batch = queue;
    queue = [];
    var body = JSON.stringify({ token: cfg.token, tab: tabId, events: batch });
    var nav = w.navigator;
    if (beacon && nav && typeof nav.sendBeacon === "function") {
      try {
        nav.sendBeacon(ENDPOINT, new Blob([body], { type: "application/json" }));
        return;
      } catch (e) {}
    }
    if (orig.fetch) {
      try {
        orig.fetch(ENDPOINT, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: body,
          keepalive: true,
          credentials: "omit",
          cache: "no-store"
        }).catch(function () {});
      } catch (e) {}
    }
  }

  function record(origin, kind, payload, now) {
    queue.push({
      id: randomId("e"),
      origin: origin,
      kind: kind,
      ts: new Date().toISOString(),
      payload: payload
    });
    if (now || queue.length >= MAX_QUEUE) {
      send(false);
    } else if (timer === null) {
      timer = orig.setTimeout(function () {
        timer = null;
        guard(function () {
          send(false);
        });
      }, FLUSH_MS);
    }
  }

  function nowMs() {
    return w.performance && typeof w.performance.now === "function" ? w.performance.now() : Date.now();
  }

  function argText(a) {
    if (a instanceof Error) {
      return a.stack || a.name + ": " + a.message;
    }
    if (typeof a === "string") {
      return a;
    }
    try {
      return JSON.stringify(a);
    } catch (e) {
      return String(a);
    }
  }

  ["log", "info", "warn", "error", "debug"].forEach(function (level) {
    con[level] = function () {
      var args = Array.prototype.slice.call(arguments);
      guard(function () {
        var texts = args.map(argText);
        record("browser_console", "console_message", {
          level: level,
          message: texts.map(function (t) { return t === undefined ? "" : t; }).join(" "),
          args: texts.map(function (t) { return t === undefined ? null : t; })
        }, level === "error");
      });
      return orig[level].apply(null, args);
    };
  });

  if (typeof w.addEventListener === "function") {
    w.addEventListener("error", function (ev) {
      guard(function () {
        var err = ev && ev.error;
        record("browser_console", "error", {
          message: (ev && ev.message) || "error",
          stack: (err && err.stack) || "",
          source: (ev && ev.filename) || "",
          line: (ev && ev.lineno) || 0,
          column: (ev && ev.colno) || 0
        }, true);
      });
    });
    w.addEventListener("unhandledrejection", function (ev) {
      guard(function () {
        var r = ev ? ev.reason : undefined;
        var message = (r && r.message) || (r !== undefined && r !== null ? String(r) : "") || "unhandledrejection";
        record("browser_console", "error", { message: message, stack: (r && r.stack) || "" }, true);
      });
    });
    w.addEventListener("visibilitychange", function () {
      if (w.document && w.document.visibilityState === "hidden") {
        guard(function () {
          send(true);
        });
      }
    });
    w.addEventListener("pagehide", function () {
      guard(function () {
        send(true);
      });
    });
  }

  function headerPairs(h) {
    var out = [];
    if (!h) {
      return out;
    }
    if (typeof h.forEach === "function" && !Array.isArray(h)) {
      h.forEach(function (value, name) {
        out.push([name, value]);
      });
    } else if (Array.isArray(h)) {
      h.forEach(function (pair) {
        out.push([String(pair[0]), String(pair[1])]);
      });
    } else {
      Object.keys(h).forEach(function (k) {
        out.push([k, String(h[k])]);
      });
    }
    return out;
  }

  function bodyCapturable(res) {
    try {
      var type = (res.headers.get("content-type") || "").toLowerCase();
      if (!type || type.indexOf("text/event-stream") >= 0) {
        return false;
      }
      var textual = ["application/json", "+json", "text/", "application/xml", "+xml", "x-www-form-urlencoded"];
      if (!textual.some(function (t) { return type.indexOf(t) >= 0; })) {
        return false;
      }
      var len = res.headers.get("content-length");
      if (len === null || len === "" || !/^[0-9]+$/.test(len)) {
        return false;
      }
      return Number(len) <= MAX_BODY;
    } catch (e) {
      return false;
    }
  }

  if (orig.fetch) {
    w.fetch = function (input, init) {
      var id = randomId("e");
      var url = "";
      var own = false;
      guard(function () {
        url = typeof input === "string" ? input : (input && input.url) || String(input);
        var method = (init && init.method) || (input && input.method) || "GET";
        if (url.indexOf(ENDPOINT) >= 0) {
          own = true;
          return;
        }
        record("browser_network", "request", {
          id: id,
          method: method,
          url: url,
          initiator: "fetch",
          headers: headerPairs(init && init.headers)
        }, false);
      });
      if (own) {
        return orig.fetch(input, init);
      }
      var started = nowMs();
      return orig.fetch(input, init).then(
        function (res) {
          guard(function () {
            var payload = {
              id: id,
              url: url,
              status: res.status,
              duration_ms: Math.round(nowMs() - started),
              headers: headerPairs(res.headers)
            };
            if (cfg.bodies && bodyCapturable(res)) {
              res.clone().text().then(
                function (text) {
                  payload.response_body = text;
                  guard(function () {
                    record("browser_network", "response", payload, false);
                  });
                },
                function () {
                  guard(function () {
                    record("browser_network", "response", payload, false);
                  });
                }
              );
            } else {
              record("browser_network", "response", payload, false);
            }
          });
          return res;
        },
        function (err) {
          guard(function () {
            record("browser_network", "response", {
              id: id,
              url: url,
              status: 0,
              error: String(err),
              duration_ms: Math.round(nowMs() - started)
            }, true);
          });
          throw err;
        }
      );
    };
  }

  if (orig.XHR && orig.XHR.prototype) {
    var xhrOpen = orig.XHR.prototype.open;
    var xhrSend = orig.XHR.prototype.send;
    orig.XHR.prototype.open = function (method, url) {
      var self = this;
      guard(function () {
        self.__tolvex = { id: randomId("e"), method: method, url: url };
      });
      return xhrOpen.apply(this, arguments);
    };
    orig.XHR.prototype.send = function () {
      var self = this;
      guard(function () {
        var info = self.__tolvex;
        if (!info || String(info.url).indexOf(ENDPOINT) >= 0) {
          return;
        }
        record("browser_network", "request", {
          id: info.id,
          method: info.method,
          url: String(info.url),
          initiator: "xhr"
        }, false);
        var started = nowMs();
        self.addEventListener("loadend", function () {
          guard(function () {
            record("browser_network", "response", {
              id: info.id,
              url: String(info.url),
              status: self.status,
              duration_ms: Math.round(nowMs() - started)
            }, false);
          });
        });
      });
      return xhrSend.apply(this, arguments);
    };
  }

  function preview(data) {
    try {
      if (typeof data === "string") {
        return data.length > MAX_PREVIEW ? data.slice(0, MAX_PREVIEW) + "\u2026" : data;
      }
      if (data && typeof data.byteLength === "number") {
        return "[" + data.byteLength + " bytes]";
      }
      return "[" + typeof data + "]";
    } catch (e) {
      return "[frame]";
    }
  }

  if (typeof orig.WebSocket === "function") {
    var NativeWS = orig.WebSocket;
    var WrappedWS = function (url, protocols) {
      var ws = protocols !== undefined ? new NativeWS(url, protocols) : new NativeWS(url);
      guard(function () {
        var id = randomId("e");
        record("browser_network", "connection_open", { id: id, kind: "websocket", url: String(url) }, false);
        ws.addEventListener("close", function (ev) {
          guard(function () {
            record("browser_network", "connection_close", { id: id, kind: "websocket", code: ev ? ev.code : 0 }, false);
          });
        });
        if (cfg.frames) {
          ws.addEventListener("message", function (ev) {
            guard(function () {
              record("browser_network", "frame", {
                id: id, kind: "websocket", direction: "receive", preview: preview(ev && ev.data)
              }, false);
            });
          });
          var rawSend = ws.send;
          ws.send = function (data) {
            guard(function () {
              record("browser_network", "frame", {
                id: id, kind: "websocket", direction: "send", preview: preview(data)
              }, false);
            });
            return rawSend.call(ws, data);
          };
        }
      });
      return ws;
    };
    WrappedWS.prototype = NativeWS.prototype;
    WrappedWS.CONNECTING = 0;
    WrappedWS.OPEN = 1;
    WrappedWS.CLOSING = 2;
    WrappedWS.CLOSED = 3;
    w.WebSocket = WrappedWS;
  }

  if (typeof orig.EventSource === "function") {
    var NativeES = orig.EventSource;
    var WrappedES = function (url, options) {
      var es = options !== undefined ? new NativeES(url, options) : new NativeES(url);
      guard(function () {
        var id = randomId("e");
        record("browser_network", "connection_open", { id: id, kind: "eventsource", url: String(url) }, false);
        es.addEventListener("error", function () {
          guard(function () {
            record("browser_network", "connection_close", { id: id, kind: "eventsource" }, false);
          });
        });
        if (cfg.frames) {
          es.addEventListener("message", function (ev) {
            guard(function () {
              record("browser_network", "frame", {
                id: id, kind: "eventsource", direction: "receive", preview: preview(ev && ev.data)
              }, false);
            });
          });
        }
      });
      return es;
    };
    WrappedES.prototype = NativeES.prototype;
    w.EventSource = WrappedES;
  }

  try {
    if (typeof w.PerformanceObserver === "function") {
      var observer = new w.PerformanceObserver(function (list) {
        guard(function () {
          list.getEntries().forEach(function (entry) {
            if (String(entry.name).indexOf(ENDPOINT) >= 0) {
              return;
            }
            record("browser_network", "resource_timing", {
              url: entry.name,
              initiator: entry.initiatorType,
              duration_ms: Math.round(entry.duration),
              size_bytes: entry.transferSize || 0
            }, false);
          });
        });
      });
      observer.observe({ type: "resource", buffered: true });
    }
  } catch (e) {}
})();
