// The sidecar wrapper around small user Workers, with a stand-in for the
// Workers runtime module (register-workers-stub.mjs is loaded first).
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, writeFileSync, copyFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const jsDir = process.env.TOLVEX_SIDECAR_JS_DIR;
const shimText = readFileSync(join(jsDir, "sidecar-shim.mjs"), "utf8");
const TOKEN = "tok-1";

// Writes `userSource` as the user's entry and loads the wrapper around it.
async function wrap(userSource) {
  const dir = mkdtempSync(join(tmpdir(), "tolvex-shim-"));
  writeFileSync(join(dir, "user.mjs"), userSource);
  copyFileSync(join(jsDir, "sidecar-marshal.mjs"), join(dir, "sidecar-marshal.mjs"));
  writeFileSync(join(dir, "shim.mjs"), shimText.replaceAll("__USER_ENTRY__", "./user.mjs"));
  return import(pathToFileURL(join(dir, "shim.mjs")).href);
}

function req(route, body, token = TOKEN) {
  const headers = token === null ? {} : { "x-tolvex-sidecar-token": token };
  return new Request("http://127.0.0.1/cdn-cgi/tolvex/" + route, {
    method: "POST", headers, body: body === undefined ? undefined : JSON.stringify(body),
  });
}

const OBJECT_WORKER = `
import { DurableObject } from "cloudflare:workers";
export class Counter extends DurableObject {
  async increment(by) { return by + 1; }
  async alarm() { globalThis.alarmRan = (globalThis.alarmRan ?? 0) + 1; }
  fetch() { return new Response("do"); }
}
export class Plain extends DurableObject {}
export class Grumpy extends DurableObject {
  async explode() { return refuse(); }
}
function refuse() { throw new RangeError("user says no"); }
export class Owned extends DurableObject { tolvexDoControl() { return "mine"; } }
export class NotADo { hello() {} }
export default {
  async fetch(request) {
    if (new URL(request.url).pathname === "/boom") throw new Error("user failure");
    return new Response("user:" + new URL(request.url).pathname);
  },
  async queue(batch) { if (batch.messages[0].body === "fail") throw new Error("consumer failed"); },
};
`;

function doNamespace(cls) {
  const storage = { at: null, async getAlarm() { return this.at; }, async setAlarm(t) { this.at = t; }, async deleteAlarm() { this.at = null; } };
  const instance = new cls({ storage }, {});
  return {
    storage,
    idFromName: (name) => ({ name }),
    idFromString: (hex) => { if (!/^[0-9a-f]{64}$/.test(hex)) throw new TypeError("Invalid Durable Object ID"); return { hex }; },
    get: () => instance,
  };
}

test("token, routes and pass-through", async () => {
  const shim = await wrap(OBJECT_WORKER);
  const env = { TOLVEX_SIDECAR_TOKEN: TOKEN };
  const worker = shim.default;
  let res = await worker.fetch(req("ping", undefined, null), env, {});
  assert.equal(res.status, 403);
  assert.deepEqual(await res.json(), { ok: false, error: "forbidden", detail: "bad or missing token" });
  res = await worker.fetch(req("ping", undefined, null), {}, {});
  assert.equal(res.status, 403);
  res = await worker.fetch(req("ping"), env, {});
  const ping = await res.json();
  assert.equal(res.status, 200);
  assert.equal(ping.ok, true);
  assert.equal(ping.tokenSeen, true);
  assert.equal(typeof ping.boot, "string");
  res = await worker.fetch(req("nope"), env, {});
  assert.equal(res.status, 404);
  assert.deepEqual(await res.json(), { ok: false, error: "unknown_route", detail: "/cdn-cgi/tolvex/nope" });
  res = await worker.fetch(new Request("http://127.0.0.1/hello"), env, {});
  assert.equal(await res.text(), "user:/hello");
  await assert.rejects(worker.fetch(new Request("http://127.0.0.1/boom"), env, {}), /user failure/);
  res = await worker.fetch(new Request("http://127.0.0.1/cdn-cgi/tolvex/do-invoke", {
    method: "POST", headers: { "x-tolvex-sidecar-token": TOKEN }, body: "{",
  }), env, {});
  assert.equal(res.status, 400);
  assert.equal((await res.json()).error, "bad_body");
  assert.equal(worker.scheduled, undefined);
});

test("describing classes", async () => {
  const shim = await wrap(OBJECT_WORKER);
  const env = { TOLVEX_SIDECAR_TOKEN: TOKEN };
  const describe = async (className) => (await shim.default.fetch(req("do-describe", { className }), env, {})).json();
  assert.deepEqual(await describe("Counter"), {
    ok: true, kind: "rpc", methods: ["increment"], hasFetch: true, hasAlarm: true, alarmControl: true,
  });
  assert.deepEqual(await describe("Plain"), {
    ok: true, kind: "no_entry_points", methods: null, hasFetch: false, hasAlarm: false, alarmControl: true,
  });
  // A class that already had the member is not patched.
  const owned = await describe("Owned");
  assert.equal(owned.alarmControl, false);
  // Its own member of that name is not one of its methods.
  assert.equal(owned.kind, "no_entry_points");
  assert.equal((await describe("NotADo")).kind, "not_a_do");
  assert.equal((await describe("Missing")).kind, "not_found");
  assert.equal((await describe(7)).kind, "not_found");
});

test("invoking and alarms", async () => {
  const shim = await wrap(OBJECT_WORKER);
  const counter = doNamespace(shim.Counter);
  const plain = doNamespace(shim.Plain);
  const env = { TOLVEX_SIDECAR_TOKEN: TOKEN, COUNTER: counter, PLAIN: plain };
  const call = async (route, body) => {
    const res = await shim.default.fetch(req(route, body), env, {});
    return [res.status, await res.json()];
  };
  const target = { kind: "idFromName", name: "a" };
  assert.deepEqual(await call("do-invoke", { binding: "COUNTER", target, call: { kind: "rpc", method: "increment", args: [41] } }),
    [200, { ok: true, threw: false, value: 42 }]);
  const [status, notRpc] = await call("do-invoke", { binding: "COUNTER", target, call: { kind: "rpc", method: "nope" } });
  assert.equal(status, 422);
  assert.equal(notRpc.error, "not_rpc");
  assert.equal((await call("do-invoke", { binding: "NONE", target, call: { kind: "rpc" } }))[1].error, "no_binding");
  assert.match((await call("do-invoke", { binding: "COUNTER", target: { kind: "x" }, call: {} }))[1].detail, /not \{"kind":"x"\}$/);
  assert.equal((await call("do-invoke", { binding: "COUNTER", target: { kind: "id", hex: "zz" }, call: {} }))[1].error, "bad_id");
  assert.deepEqual((await call("do-invoke", { binding: "COUNTER", target }))[1].detail, "call must be an object, not null");
  const fetched = await call("do-invoke", { binding: "COUNTER", target, call: { kind: "fetch", url: "http://do/x" } });
  assert.equal(fetched[1].value.$type, "Response");
  assert.deepEqual(fetched[1].value.body, { kind: "text", text: "do" });

  assert.deepEqual(await call("do-alarm", { binding: "COUNTER", target, op: "set", at: 1000 }),
    [200, { ok: true, threw: false, supported: true, alarmAt: 1000 }]);
  assert.deepEqual((await call("do-alarm", { binding: "COUNTER", target, op: "get" }))[1].alarmAt, 1000);
  assert.deepEqual((await call("do-alarm", { binding: "COUNTER", target, op: "run" }))[1],
    { ok: true, threw: false, supported: true, ran: true, scheduledAt: 1000 });
  assert.equal(globalThis.alarmRan, 1);
  assert.equal(counter.storage.at, null);
  assert.deepEqual((await call("do-alarm", { binding: "PLAIN", target, op: "run" }))[1],
    { ok: true, threw: false, supported: true, ran: false, reason: "no_handler" });
  assert.equal((await call("do-alarm", { binding: "COUNTER", target, op: "set", at: "soon" }))[1].error, "bad_alarm_time");
  assert.equal((await call("do-alarm", { binding: "COUNTER", target, op: "fly" }))[1].error, "bad_op");
});

test("queue deliveries and sends", async () => {
  const shim = await wrap(OBJECT_WORKER);
  const sent = [];
  const env = {
    TOLVEX_SIDECAR_TOKEN: TOKEN,
    Q: { async send(body, options) { sent.push([body, options]); }, async sendBatch(list) { sent.push(list); } },
  };
  const batch = (body) => ({ queue: "jobs", messages: [{ id: "m", timestamp: new Date(3), body, attempts: 1 }] });
  await shim.default.queue(batch("ok"), env, {});
  await assert.rejects(shim.default.queue(batch("fail"), env, {}), /consumer failed/);
  const events = async (body) => (await shim.default.fetch(req("queue-events", body), env, {})).json();
  const all = await events({ since: 0 });
  assert.equal(all.seq, 2);
  assert.equal(all.dropped, 0);
  assert.deepEqual(all.events.map((e) => [e.seq, e.threw]), [[1, false], [2, true]]);
  assert.deepEqual(all.events[0].messages, [{ id: "m", timestamp: 3, body: "ok", attempts: 1 }]);
  assert.equal(all.events[1].error.$type, "Error");
  assert.deepEqual((await events({ since: 1, boot: all.boot })).events.map((e) => e.seq), [2]);
  // A cursor from an earlier evaluation reads from the start.
  assert.equal((await events({ since: 2, boot: "old" })).events.length, 2);

  for (let i = 0; i < 500; i++) await shim.default.queue(batch(i), env, {});
  const late = await events({ since: 1, boot: all.boot });
  assert.equal(late.seq, 502);
  assert.equal(late.events.length, 500);
  assert.equal(late.events[0].seq, 3);
  assert.equal(late.dropped, 1);

  const send = async (messages) => (await shim.default.fetch(req("queue-send", { binding: "Q", messages }), env, {})).json();
  assert.deepEqual(await send([{ body: "hi", contentType: "text", delaySeconds: 2 }]), { ok: true, sent: 1 });
  assert.deepEqual(sent[0], ["hi", { contentType: "text", delaySeconds: 2 }]);
  assert.deepEqual(await send([{ body: { a: 1 } }, { body: "AQI=", contentType: "bytes" }]), { ok: true, sent: 2 });
  assert.deepEqual(sent[1][0], { body: { a: 1 }, contentType: "v8" });
  assert.deepEqual([...sent[1][1].body], [1, 2]);
  assert.equal((await send([])).error, "no_messages");
  const bad = await send([{ body: 1, contentType: "yaml" }]);
  assert.equal(bad.error, "bad_message");
  assert.match(bad.detail, /unknown contentType: yaml/);
});

// A stub as the runtime hands it out: every name is callable, and a method
// the class lacks is refused by the runtime itself.
function rpcNamespace(cls) {
  const instance = new cls({}, {});
  const stub = new Proxy({}, {
    get: (_, name) => typeof instance[name] === "function"
      ? (...args) => instance[name](...args)
      : async () => { throw new TypeError(`The RPC receiver does not implement the method "${String(name)}".`); },
  });
  return { idFromName: (name) => ({ name }), get: () => stub };
}

// A queue producer that refuses as the platform does, over its limits.
const LIMITED_QUEUE = {
  async send(body) {
    const size = typeof body === "string" ? body.length : 0;
    if (size > 128000) throw new Error(`Queue send failed: message length of ${size} bytes exceeds limit of 128000`);
  },
  async sendBatch(list) {
    if (list.length > 100) throw new Error(`Queue sendBatch failed: batch message count of ${list.length} exceeds limit of 100`);
  },
};

// The user's own error passes whole (its name, message and its own frames)
// without the frames of the wrapper that called it.
test("a Durable Object's own error is passed on without the wrapper's frames", async () => {
  const shim = await wrap(OBJECT_WORKER);
  const env = { TOLVEX_SIDECAR_TOKEN: TOKEN, GRUMPY: rpcNamespace(shim.Grumpy) };
  const res = await shim.default.fetch(req("do-invoke", {
    binding: "GRUMPY", target: { kind: "idFromName", name: "a" }, call: { kind: "rpc", method: "explode" },
  }), env, {});
  assert.equal(res.status, 200);
  const answer = await res.json();
  assert.equal(answer.ok, true);
  assert.equal(answer.threw, true);
  assert.equal(answer.error.name, "RangeError");
  assert.equal(answer.error.message, "user says no");
  assert.match(answer.error.stack, /^RangeError: user says no\n\s+at refuse /);
  assert.doesNotMatch(answer.error.stack, /at (async )?(Object\.)?(settle|settleThrown|doInvoke|route|fetch) /);
});

// Whatever a caller sends, a refusal is one line that names what is wrong
// (no stack, no path of this machine); an error nobody foresaw is one line
// too, its stack going to the Worker's output only.
test("malformed bodies are refused in one line naming the field", async () => {
  const shim = await wrap(OBJECT_WORKER);
  const env = {
    TOLVEX_SIDECAR_TOKEN: TOKEN,
    COUNTER: doNamespace(shim.Counter),
    BROKEN: { idFromName: (name) => ({ name }), get() { throw new TypeError("namespace is gone"); } },
    Q: { async send() {}, async sendBatch() {} },
    LIMITED: LIMITED_QUEUE,
    GRUMPY: rpcNamespace(shim.Grumpy),
  };
  const raw = async (route, text) => {
    const res = await shim.default.fetch(new Request("http://127.0.0.1/cdn-cgi/tolvex/" + route, {
      method: "POST", headers: { "x-tolvex-sidecar-token": TOKEN }, body: text,
    }), env, {});
    return [res.status, await res.json()];
  };
  const target = { kind: "idFromName", name: "a" };
  const fetchCall = (extra) => ({ binding: "COUNTER", target, call: { kind: "fetch", url: "http://do/x", ...extra } });
  // [route, body (JSON text, or a value sent as JSON), status, error, what the detail says]
  const cases = [
    ["do-invoke", "{", 400, "bad_body", /^the request body is not JSON: /],
    ["do-invoke", "[]", 400, "bad_body", /must be a JSON object/],
    ["do-invoke", { binding: "NONE", target, call: { kind: "rpc" } }, 400, "no_binding", /binding "NONE"/],
    ["do-invoke", { binding: "COUNTER", target: { kind: "id", hex: "zz" }, call: {} }, 400, "bad_id", /^target: Invalid Durable Object ID$/],
    ["do-invoke", { binding: "COUNTER", target, call: "x" }, 400, "bad_call", /^call must be an object/],
    ["do-invoke", { binding: "COUNTER", target, call: { kind: "fly" } }, 400, "bad_call", /^call\.kind must be "rpc" or "fetch"/],
    ["do-invoke", { binding: "COUNTER", target, call: { kind: "rpc", method: "increment", args: { a: 1 } } }, 400, "bad_args", /^call\.args must be an array$/],
    ["do-invoke", fetchCall({ url: 7 }), 400, "bad_request", /^call\.url must be a string$/],
    ["do-invoke", fetchCall({ url: "not a url" }), 400, "bad_request", /^call: /],
    ["do-invoke", fetchCall({ method: "POST", body: { kind: "base64", bytes: "%%%" } }), 400, "bad_base64", /^call\.body\.bytes is not valid base64$/],
    ["do-describe", "null", 400, "bad_body", /must be a JSON object/],
    ["do-describe", "{\"className\":", 400, "bad_body", /not JSON/],
    ["do-alarm", "5", 400, "bad_body", /must be a JSON object/],
    ["do-alarm", { binding: "COUNTER", target, op: "fly" }, 400, "bad_op", /^op must be get, set, delete or run, not "fly"$/],
    ["do-alarm", { binding: "COUNTER", target, op: "set", at: "soon" }, 400, "bad_alarm_time", /`at`/],
    ["queue-send", "{", 400, "bad_body", /not JSON/],
    ["queue-send", { binding: "NOPE", messages: [{ body: 1 }] }, 400, "no_binding", /queue binding "NOPE"/],
    ["queue-send", { binding: "Q", messages: {} }, 400, "no_messages", /non-empty array/],
    ["queue-send", { binding: "Q", messages: ["x"] }, 400, "bad_message", /^messages\[0\] must be an object$/],
    ["queue-send", { binding: "Q", messages: [{ body: "AQI=", contentType: "bytes" }, { body: "not base64!", contentType: "bytes" }] }, 400, "bad_base64", /^messages\[1\]\.body is not valid base64$/],
    ["queue-send", { binding: "Q", messages: [{ body: 12, contentType: "bytes" }] }, 400, "bad_base64", /^messages\[0\]\.body is not valid base64$/],
    ["queue-send", { binding: "Q", messages: [{ body: 1, contentType: "yaml\nat /x" }] }, 400, "bad_message", /^unknown contentType: yaml \(messages\[0\]\.contentType\)$/],
    ["do-invoke", { binding: "BROKEN", target, call: { kind: "rpc", method: "x" } }, 500, "sidecar_internal", /^namespace is gone$/],
    // The platform's own refusals: the limit it names, not the user's error.
    ["queue-send", { binding: "LIMITED", messages: [{ body: "x".repeat(6 * 1024 * 1024), contentType: "text" }] }, 400, "queue_refused", /^Queue send failed: message length of 6291456 bytes exceeds limit of 128000$/],
    ["queue-send", { binding: "LIMITED", messages: Array.from({ length: 5000 }, (_, i) => ({ body: i })) }, 400, "queue_refused", /^Queue sendBatch failed: batch message count of 5000 exceeds limit of 100$/],
    ["do-invoke", { binding: "GRUMPY", target, call: { kind: "rpc", method: "nope" } }, 422, "no_method", /^The RPC receiver does not implement the method "nope"\.$/],
  ];
  const logged = [];
  const consoleError = console.error;
  console.error = (...args) => logged.push(args.join(" "));
  try {
    for (const [route, body, status, error, detail] of cases) {
      const [got, answer] = await raw(route, typeof body === "string" ? body : JSON.stringify(body));
      const what = `${route} ${typeof body === "string" ? body : JSON.stringify(body)}`;
      assert.equal(got, status, what);
      assert.equal(answer.ok, false, what);
      assert.equal(answer.error, error, what);
      assert.match(answer.detail, detail, what);
      assert.doesNotMatch(answer.detail, /\n|\bat .*:\d+|file:\/\/|\/tmp\//, what);
    }
  } finally {
    console.error = consoleError;
  }
  // The unforeseen error's stack went to the Worker's output.
  assert.equal(logged.length, 1);
  assert.match(logged[0], /^\[tolvex sidecar\] TypeError: namespace is gone\n\s+at /);
});

test("class workers keep their own methods and lack a queue they never had", async () => {
  const shim = await wrap(`
import { WorkerEntrypoint } from "cloudflare:workers";
export default class extends WorkerEntrypoint {
  async fetch() { return new Response("class"); }
  async add(a, b) { return a + b; }
}`);
  const Worker = shim.default;
  assert.equal(typeof Worker, "function");
  assert.equal(Worker.prototype.queue, undefined);
  const w = new Worker({}, { TOLVEX_SIDECAR_TOKEN: TOKEN });
  assert.equal(await w.add(1, 2), 3);
  assert.equal(await (await w.fetch(new Request("http://x/"))).text(), "class");
  assert.equal((await w.fetch(req("ping"))).status, 200);

  const noFetch = await wrap(`
import { WorkerEntrypoint } from "cloudflare:workers";
export default class extends WorkerEntrypoint { async queue() {} }`);
  const n = new noFetch.default({}, {});
  assert.equal(typeof noFetch.default.prototype.queue, "function");
  await assert.rejects(n.fetch(new Request("http://x/")), /defines no fetch handler/);
});
