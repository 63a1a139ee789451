// The Worker entry Wrangler runs when the sidecar is injected. It re-exports
// the user's Worker (__USER_ENTRY__) unchanged, answers the daemon's requests
// under /cdn-cgi/tolvex/ with the same live env, and passes every other
// request straight to the user's handler.
import userDefault from "__USER_ENTRY__";
import * as userModule from "__USER_ENTRY__";
import { DurableObject } from "cloudflare:workers";
import { encodeValue, decodeArgs, b64ToBytes } from "./sidecar-marshal.mjs";

export * from "__USER_ENTRY__";

const PREFIX = "/cdn-cgi/tolvex/";
const TOKEN_HEADER = "x-tolvex-sidecar-token";
const CONTROL = "tolvexDoControl";
const QUEUE_RING_CAP = 500;
const NOT_HANDLERS = new Set(["fetch", "alarm", "webSocketMessage", "webSocketClose", "webSocketError"]);

const deliveries = [];
let sequence = 0;
let bootId = null;

function boot() {
  if (bootId === null) {
    try {
      bootId = crypto.randomUUID();
    } catch {
      bootId = "unavailable";
    }
  }
  return bootId;
}

function json(status, value) {
  return new Response(JSON.stringify(value), { status, headers: { "content-type": "application/json" } });
}

// The whole story of an error, its stack included: for the Worker's own
// output (the unit's log) only.
function errorText(err) {
  if (err && typeof err.stack === "string" && err.stack) return err.stack;
  return oneLine(err);
}

// What a caller is told of an error: the first line of its message, no
// stack and no path of this machine's.
function oneLine(err) {
  const text = err && typeof err.message === "string" && err.message ? err.message : String(err);
  return text.split("\n")[0].trim();
}

// An error nobody foresaw: its stack goes to the Worker's output, the
// caller gets one line.
function internal(err) {
  console.error("[tolvex sidecar] " + errorText(err));
  return json(500, { ok: false, error: "sidecar_internal", detail: oneLine(err) });
}

class RouteError extends Error {
  constructor(status, code, detail) {
    super(detail);
    this.status = status;
    this.code = code;
    this.detail = detail;
  }
}

function fail(status, code, detail) {
  throw new RouteError(status, code, detail);
}

function isDurableObjectClass(value) {
  return typeof value === "function" && value.prototype instanceof DurableObject;
}

// The user-defined method names of a class, from its prototype up to (not
// including) DurableObject.prototype and Object.prototype.
function userMethods(cls) {
  const names = [];
  const seen = new Set();
  let proto = cls.prototype;
  while (proto && proto !== DurableObject.prototype && proto !== Object.prototype) {
    for (const name of Object.getOwnPropertyNames(proto)) {
      if (name === "constructor" || name === CONTROL || seen.has(name)) continue;
      const desc = Object.getOwnPropertyDescriptor(proto, name);
      if (desc && typeof desc.value === "function") {
        seen.add(name);
        names.push(name);
      }
    }
    proto = Object.getPrototypeOf(proto);
  }
  return names;
}

async function tolvexDoControl(op, arg) {
  const storage = this && this.ctx && this.ctx.storage;
  if (!storage) return { supported: false, reason: "no_ctx" };
  switch (op) {
    case "get":
      return { supported: true, alarmAt: await storage.getAlarm() };
    case "set":
      await storage.setAlarm(arg);
      return { supported: true, alarmAt: arg };
    case "delete":
      await storage.deleteAlarm();
      return { supported: true, alarmAt: null };
    case "run": {
      if (!userMethods(this.constructor).includes("alarm")) {
        return { supported: true, ran: false, reason: "no_handler" };
      }
      const scheduledAt = await storage.getAlarm();
      await storage.deleteAlarm();
      await this.alarm({ isRetry: false, retryCount: 0 });
      return { supported: true, ran: true, scheduledAt: scheduledAt ?? null };
    }
    default:
      return { supported: false, reason: "bad_op" };
  }
}

// Durable Object classes get the control method, unless something of that
// name is already on their chain. Nothing here may throw at module scope.
for (const name of Object.keys(userModule)) {
  try {
    const value = userModule[name];
    if (!isDurableObjectClass(value) || CONTROL in value.prototype) continue;
    Object.defineProperty(value.prototype, CONTROL, {
      value: tolvexDoControl, enumerable: false, writable: true, configurable: true,
    });
  } catch {
    // A class that cannot be patched is left alone.
  }
}

async function readBody(request) {
  const text = await request.text();
  let body;
  try {
    body = JSON.parse(text);
  } catch (err) {
    fail(400, "bad_body", `the request body is not JSON: ${oneLine(err)}`);
  }
  if (body === null || typeof body !== "object" || Array.isArray(body)) {
    fail(400, "bad_body", "the request body must be a JSON object");
  }
  return body;
}

function resolveStub(env, binding, target) {
  const ns = env[binding];
  if (!ns || typeof ns.get !== "function") fail(400, "no_binding", `no Durable Object binding ${JSON.stringify(binding ?? null)} in this Worker`);
  let id;
  try {
    if (target && target.kind === "idFromName" && typeof target.name === "string") {
      id = ns.idFromName(target.name);
    } else if (target && (target.kind === "idFromString" || target.kind === "id") && typeof target.hex === "string") {
      id = ns.idFromString(target.hex);
    } else {
      fail(400, "bad_target", `target must be {kind: "idFromName", name} or {kind: "idFromString", hex}, not ${JSON.stringify(target ?? null)}`);
    }
  } catch (err) {
    if (err instanceof RouteError) throw err;
    fail(400, "bad_id", `target: ${oneLine(err)}`);
  }
  return ns.get(id);
}

// The platform's refusals of what the caller asked, each by the route it
// answers and how it is told from the user's own code failing. A queue
// producer runs none of the user's code: whatever its send throws is the
// queue refusing the messages (a size or count over its limit, which its
// message names). A Durable Object stub refuses a method its class does not
// have before any of the user's code runs.
const REFUSALS = [
  { route: "queue-send", status: 400, code: "queue_refused", test: () => true },
  {
    route: "do-invoke", status: 422, code: "no_method",
    test: (err) => err instanceof TypeError && /does not implement the method/.test(oneLine(err)),
  },
];

// The functions of this module that call into the user's code or the
// platform: frames of theirs, and the runtime's own below them, are not the
// user's.
const OWN_FRAMES = /^\s*at (async )?(Object\.)?(settle|settleThrown|doInvoke|doAlarm|queueSend|route|fetch) /;

// The user's own error as it was thrown, its stack cut where this module's
// frames begin.
function userError(err) {
  if (!(err instanceof Error) || typeof err.stack !== "string") return err;
  const lines = err.stack.split("\n");
  const cut = lines.findIndex((line) => OWN_FRAMES.test(line));
  if (cut < 0) return err;
  const copy = new Error(err.message);
  copy.name = err.name;
  copy.stack = lines.slice(0, cut).join("\n");
  return copy;
}

// The one decision of what a throw on `route` is: a refusal of the
// platform's (thrown on as a RouteError: one line, not ok) or the user's
// own error (answered whole as the value thrown).
async function settleThrown(route, thrown) {
  const refusal = REFUSALS.find((r) => r.route === route && r.test(thrown));
  if (refusal) throw new RouteError(refusal.status, refusal.code, oneLine(thrown));
  return { ok: true, threw: true, error: await encodeValue(userError(thrown)) };
}

async function settle(route, promiseFn, extra = (v) => ({ value: v })) {
  let result;
  try {
    result = await promiseFn();
  } catch (thrown) {
    return settleThrown(route, thrown);
  }
  return { ok: true, threw: false, ...(await extra(result)) };
}

function buildRequest(spec) {
  if (typeof spec.url !== "string") fail(400, "bad_request", "call.url must be a string");
  try {
    const method = (spec && typeof spec.method === "string" && spec.method ? spec.method : "GET").toUpperCase();
    const headers = new Headers();
    for (const pair of (spec && spec.headers) || []) {
      if (Array.isArray(pair) && pair.length === 2 && typeof pair[0] === "string" && pair[0]) {
        headers.append(pair[0], pair[1] === null ? "" : String(pair[1]));
      }
    }
    const init = { method, headers };
    if (method !== "GET" && method !== "HEAD" && spec && spec.body != null) {
      init.body = spec.body.kind === "base64" ? base64Field(spec.body.bytes, "call.body.bytes") : String(spec.body.text ?? "");
    }
    return new Request(spec.url, init);
  } catch (err) {
    if (err instanceof RouteError) throw err;
    fail(400, "bad_request", `call: ${oneLine(err)}`);
  }
}

async function doInvoke(request, env) {
  const body = await readBody(request);
  const stub = resolveStub(env, body.binding, body.target);
  const call = body.call;
  if (!call || typeof call !== "object" || Array.isArray(call)) fail(400, "bad_call", `call must be an object, not ${JSON.stringify(call ?? null)}`);
  if (call.kind === "rpc") {
    const method = call.method;
    if (typeof method !== "string" || typeof stub[method] !== "function") {
      fail(422, "not_rpc", `stub.${method} is not callable \u2014 this Durable Object is not RPC-style (extends DurableObject).`);
    }
    if (call.args != null && !Array.isArray(call.args)) fail(400, "bad_args", "call.args must be an array");
    const args = decodeArgs(call.args);
    return settle("do-invoke", async () => encodeValue(await stub[method](...args)), (v) => ({ value: v }));
  }
  if (call.kind === "fetch") {
    const req = buildRequest(call);
    if (typeof stub.fetch !== "function") fail(422, "no_fetch", "this Durable Object stub has no fetch handler");
    return settle("do-invoke", async () => encodeValue(await stub.fetch(req)), (v) => ({ value: v }));
  }
  fail(400, "bad_call", `call.kind must be "rpc" or "fetch", not ${JSON.stringify(call.kind ?? null)}`);
}

function doDescribe(body) {
  const className = body.className;
  const none = { ok: true, methods: null, hasFetch: false, hasAlarm: false, alarmControl: false };
  if (typeof className !== "string" || !Object.prototype.hasOwnProperty.call(userModule, className)) {
    return { ...none, kind: "not_found" };
  }
  const cls = userModule[className];
  if (typeof cls !== "function") return { ...none, kind: "not_a_do" };
  const isDo = isDurableObjectClass(cls);
  const names = userMethods(cls);
  const hasFetch = names.includes("fetch");
  const hasAlarm = names.includes("alarm");
  const alarmControl = cls.prototype != null && cls.prototype[CONTROL] === tolvexDoControl;
  const methods = isDo ? names.filter((n) => !NOT_HANDLERS.has(n)) : [];
  if (methods.length) return { ok: true, kind: "rpc", methods, hasFetch, hasAlarm, alarmControl };
  if (hasFetch) return { ok: true, kind: "fetch_only", methods: null, hasFetch, hasAlarm, alarmControl };
  if (isDo) return { ok: true, kind: "no_entry_points", methods: null, hasFetch, hasAlarm, alarmControl };
  return { ...none, kind: "not_a_do" };
}

async function doAlarm(request, env) {
  const body = await readBody(request);
  const op = body.op;
  if (!["get", "set", "delete", "run"].includes(op)) fail(400, "bad_op", `op must be get, set, delete or run, not ${JSON.stringify(op ?? null)}`);
  if (op === "set" && !(typeof body.at === "number" && Number.isFinite(body.at))) {
    fail(400, "bad_alarm_time", "`at` must be epoch milliseconds");
  }
  const stub = resolveStub(env, body.binding, body.target);
  if (typeof stub[CONTROL] !== "function") {
    fail(422, "no_alarm_control", "this Durable Object class didn't take the alarm-control method");
  }
  return settle("do-alarm", () => stub[CONTROL](op, body.at ?? null), (v) => v);
}

// Bytes from base64 text; a value that is not is refused naming `field`.
function base64Field(value, field) {
  if (typeof value !== "string" || !/^[A-Za-z0-9+/]*={0,2}$/.test(value) || value.length % 4 === 1) {
    fail(400, "bad_base64", `${field} is not valid base64`);
  }
  return b64ToBytes(value);
}

function normaliseMessage(m, i) {
  if (m === null || typeof m !== "object" || Array.isArray(m)) fail(400, "bad_message", `messages[${i}] must be an object`);
  const contentType = m.contentType != null ? m.contentType : "v8";
  let body;
  switch (contentType) {
    case "text": body = m.body == null ? "" : String(m.body); break;
    case "bytes": body = base64Field(m.body, `messages[${i}].body`); break;
    case "json":
    case "v8": body = m.body; break;
    default: fail(400, "bad_message", `unknown contentType: ${oneLine(String(contentType))} (messages[${i}].contentType)`);
  }
  const out = { body, contentType };
  if (typeof m.delaySeconds === "number" && Number.isFinite(m.delaySeconds)) out.delaySeconds = m.delaySeconds;
  return out;
}

async function queueSend(request, env) {
  const body = await readBody(request);
  const queue = env[body.binding];
  if (!queue || typeof queue.send !== "function") fail(400, "no_binding", `no queue binding ${JSON.stringify(body.binding ?? null)} in this Worker`);
  if (!Array.isArray(body.messages) || body.messages.length === 0) {
    fail(400, "no_messages", "messages must be a non-empty array");
  }
  const messages = body.messages.map((m, i) => normaliseMessage(m, i));
  try {
    if (messages.length === 1) {
      const { body: one, ...options } = messages[0];
      await queue.send(one, options);
    } else {
      await queue.sendBatch(messages);
    }
  } catch (thrown) {
    return settleThrown("queue-send", thrown);
  }
  return { ok: true, sent: messages.length };
}

async function queueEvents(request) {
  let body = {};
  try {
    body = JSON.parse(await request.text()) ?? {};
  } catch {
    body = {};
  }
  const asked = typeof body.since === "number" && Number.isFinite(body.since) ? Math.max(0, body.since) : 0;
  const current = boot();
  const since = body.boot != null && body.boot !== current ? 0 : asked;
  const oldest = deliveries.length ? deliveries[0].seq : sequence + 1;
  return {
    ok: true,
    boot: current,
    seq: sequence,
    dropped: Math.max(0, oldest - 1 - since),
    events: deliveries.filter((d) => d.seq > since),
  };
}

async function route(request, env, path) {
  const token = request.headers.get(TOKEN_HEADER);
  if (token === null || env == null || token !== env.TOLVEX_SIDECAR_TOKEN) {
    return json(403, { ok: false, error: "forbidden", detail: "bad or missing token" });
  }
  const name = path.slice(PREFIX.length);
  try {
    switch (name) {
      case "ping": return json(200, { ok: true, tokenSeen: true, boot: boot() });
      case "do-invoke": return json(200, await doInvoke(request, env));
      case "do-describe": return json(200, doDescribe(await readBody(request)));
      case "do-alarm": return json(200, await doAlarm(request, env));
      case "queue-send": return json(200, await queueSend(request, env));
      case "queue-events": return json(200, await queueEvents(request));
      default: return json(404, { ok: false, error: "unknown_route", detail: path });
    }
  } catch (err) {
    if (err instanceof RouteError) return json(err.status, { ok: false, error: err.code, detail: err.detail });
    return internal(err);
  }
}

async function claim(request, env) {
  let path;
  try {
    path = new URL(request.url).pathname;
  } catch {
    return null;
  }
  if (!path.startsWith(PREFIX)) return null;
  try {
    return await route(request, env, path);
  } catch (err) {
    return internal(err);
  }
}

async function snapshot(batch) {
  try {
    const messages = [];
    for (const m of batch.messages) {
      messages.push({
        id: m.id ?? null,
        timestamp: m.timestamp instanceof Date ? m.timestamp.getTime() : null,
        body: await encodeValue(m.body),
        attempts: typeof m.attempts === "number" ? m.attempts : null,
      });
    }
    return { queue: batch.queue ?? null, messages };
  } catch (err) {
    let queue = null;
    try {
      queue = batch.queue ?? null;
    } catch {
      queue = null;
    }
    console.error("[tolvex sidecar] " + errorText(err));
    return { queue, messages: [], snapshotError: oneLine(err) };
  }
}

function record(snap, threw, error) {
  sequence += 1;
  const entry = { seq: sequence, queue: snap.queue, messages: snap.messages, threw, error };
  if (snap.snapshotError !== undefined) entry.snapshotError = snap.snapshotError;
  deliveries.push(entry);
  while (deliveries.length > QUEUE_RING_CAP) deliveries.shift();
}

async function observeQueue(handler, batch, rest) {
  const snap = await snapshot(batch);
  let result;
  try {
    result = await handler(batch, ...rest);
  } catch (thrown) {
    let error = null;
    try {
      error = await encodeValue(thrown);
    } catch {
      error = null;
    }
    record(snap, true, error);
    throw thrown;
  }
  record(snap, false, null);
  return result;
}

function wrapClass(Base) {
  class Wrapped extends Base {
    async fetch(request, ...rest) {
      const claimed = await claim(request, this.env);
      if (claimed) return claimed;
      if (typeof super.fetch !== "function") {
        throw new TypeError("this Worker's default export defines no fetch handler");
      }
      return super.fetch(request, ...rest);
    }
    async queue(batch, ...rest) {
      return observeQueue((b, ...r) => super.queue(b, ...r), batch, rest);
    }
  }
  if (typeof Base.prototype.queue !== "function") delete Wrapped.prototype.queue;
  return Wrapped;
}

function wrapObject(user) {
  const out = {
    async fetch(request, env, ctx) {
      const claimed = await claim(request, env);
      if (claimed) return claimed;
      return user.fetch(request, env, ctx);
    },
  };
  for (const name of ["scheduled", "email", "tail", "trace"]) {
    if (user && typeof user[name] === "function") out[name] = user[name].bind(user);
  }
  if (user && typeof user.queue === "function") {
    const queue = user.queue.bind(user);
    out.queue = (batch, ...rest) => observeQueue(queue, batch, rest);
  }
  return out;
}

export default typeof userDefault === "function" ? wrapClass(userDefault) : wrapObject(userDefault);
