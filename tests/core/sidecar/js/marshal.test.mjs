// The sidecar's value wire form, run under the fixture Node.js.
import { test } from "node:test";
import assert from "node:assert/strict";

const modulePath = process.env.TOLVEX_SIDECAR_JS_DIR + "/sidecar-marshal.mjs";
const { encodeValue, decodeValue, decodeArgs, b64ToBytes, CAP } = await import(modulePath);

test("primitives and tagged numbers", async () => {
  assert.equal(await encodeValue(null), null);
  assert.equal(await encodeValue(0), 0);
  assert.equal(await encodeValue("x"), "x");
  assert.deepEqual(await encodeValue(-0), { $type: "number", value: "-0" });
  assert.deepEqual(await encodeValue(NaN), { $type: "number", value: "NaN" });
  assert.deepEqual(await encodeValue(-Infinity), { $type: "number", value: "-Infinity" });
  assert.deepEqual(await encodeValue(undefined), { $type: "undefined" });
  assert.deepEqual(await encodeValue(12n), { $type: "bigint", value: "12" });
  assert.deepEqual(await encodeValue(Symbol("s")), { $type: "handle", kind: "Symbol", summary: "Symbol(s)" });
  assert.deepEqual(await encodeValue(() => 1), { $type: "handle", kind: "Function", summary: "[Function anonymous]" });
  const long = "a".repeat(CAP.str + 1);
  assert.deepEqual(await encodeValue(long), { $type: "string", value: long.slice(0, CAP.str), truncated: true });
  assert.equal(await encodeValue("a".repeat(CAP.str)), "a".repeat(CAP.str));
});

test("shared objects are referenced, leaves are repeated", async () => {
  const self = { name: "loop" };
  self.me = self;
  assert.deepEqual(await encodeValue(self), {
    $type: "object", $id: 1, props: [["name", "loop"], ["me", { $ref: 1 }]],
  });
  const m = new Map();
  m.set(m, 1);
  assert.deepEqual(await encodeValue(m), { $type: "Map", $id: 1, entries: [[{ $ref: 1 }, 1]] });
  const d = new Date(5);
  assert.deepEqual(await encodeValue([d, d]), {
    $type: "array", $id: 1, items: [{ $type: "Date", epochMs: 5 }, { $type: "Date", epochMs: 5 }],
  });
  assert.deepEqual(await encodeValue(new Date(NaN)), { $type: "Date", epochMs: null });
});

test("depth and budget limits", async () => {
  const nest = (n) => {
    let v = {};
    for (let i = 0; i < n; i++) v = { c: v };
    return v;
  };
  // The innermost object sits at depth n.
  const innermost = (wire) => {
    while (wire.$type === "object" && wire.props.length) wire = wire.props[0][1];
    return wire;
  };
  assert.equal(innermost(await encodeValue(nest(64))).$type, "object");
  assert.deepEqual(innermost(await encodeValue(nest(65))), { $type: "truncated", reason: "depth", kind: "Object" });
  // The daemon's JSON depth limit is sized for the deepest text this makes:
  // three JSON levels per kept object level, and the marker.
  const jsonDepth = (v) =>
    v !== null && typeof v === "object" ? 1 + Math.max(0, ...Object.values(v).map(jsonDepth)) : 0;
  assert.equal(jsonDepth(await encodeValue(nest(200))), 3 * (CAP.depth + 1) + 1);
  const deepMap = (n) => {
    let v = {};
    for (let i = 0; i < n; i++) v = new Map([[i, v]]);
    return v;
  };
  assert.equal(jsonDepth(await encodeValue(deepMap(200))), 3 * (CAP.depth + 1) + 1);

  const many = Array.from({ length: CAP.nodes + 1 }, () => ({}));
  const wire = await encodeValue(many);
  // The array itself is the first object.
  assert.equal(wire.items[CAP.nodes - 2].$type, "object");
  assert.deepEqual(wire.items[CAP.nodes - 1], { $type: "truncated", reason: "budget", kind: "Object" });
  assert.deepEqual(wire.items[CAP.nodes], { $type: "truncated", reason: "budget", kind: "Object" });
});

test("bytes, errors, handles and exotic objects", async () => {
  const bytes = new Uint8Array([1, 2, 3, 250]);
  assert.deepEqual(await encodeValue(bytes.subarray(1, 3)), { $type: "Uint8Array", $id: 1, bytes: "AgM=", truncated: false });
  assert.deepEqual(b64ToBytes("AgM="), new Uint8Array([2, 3]));
  const big = new ArrayBuffer(CAP.buf + 1);
  const cut = await encodeValue(big);
  assert.equal(cut.truncated, true);
  assert.equal(b64ToBytes(cut.bytes).length, CAP.buf);
  const err = await encodeValue(new TypeError("bad"));
  assert.equal(err.$type, "Error");
  assert.equal(err.name, "TypeError");
  assert.equal(err.message, "bad");
  assert.ok(err.stack.length <= CAP.stack);
  assert.deepEqual(await encodeValue(Promise.resolve(1)), { $type: "handle", kind: "Promise", summary: "[Promise]" });
  assert.deepEqual(await encodeValue({ then() {} }), { $type: "handle", kind: "Object", summary: "[Object]" });
  const hostile = new Proxy({}, { ownKeys() { throw new Error("no"); } });
  assert.deepEqual(await encodeValue([hostile, {}]), {
    $type: "array", $id: 1, items: [{ $type: "handle", kind: "Object", summary: "[Object]" }, { $type: "object", $id: 2, props: [] }],
  });
});

test("response bodies", async () => {
  const exact = await encodeValue(new Response("a".repeat(CAP.body), { headers: { "content-type": "text/plain" } }));
  assert.equal(exact.bodyTruncated, false);
  assert.equal(exact.body.text.length, CAP.body);
  const over = await encodeValue(new Response("a".repeat(CAP.body + 1), { status: 201, headers: { "content-type": "text/plain" } }));
  assert.equal(over.bodyTruncated, true);
  assert.equal(over.body.text.length, CAP.body);
  assert.equal(over.status, 201);
  assert.deepEqual(over.headers, [["content-type", "text/plain"]]);
  const invalid = await encodeValue(new Response(new Uint8Array([0x7b, 0xff]), { headers: { "content-type": "application/json" } }));
  assert.deepEqual(invalid.body, { kind: "base64", bytes: "e/8=" });
  const binary = await encodeValue(new Response(new Uint8Array([104, 105]), { headers: { "content-type": "application/octet-stream" } }));
  assert.deepEqual(binary.body, { kind: "base64", bytes: "aGk=" });
  const empty = await encodeValue(new Response(null, { status: 204 }));
  assert.deepEqual(empty.body, { kind: "text", text: "" });
  assert.equal(empty.statusText, "");
});

test("decoding is the lenient inverse", async () => {
  const value = { a: [1, -0, new Map([["k", new Set([2])]])], when: new Date(7) };
  value.again = value.a;
  const back = decodeValue(await encodeValue(value));
  assert.equal(back.again, back.a);
  assert.ok(Object.is(back.a[1], -0));
  assert.deepEqual([...back.a[2].get("k")], [2]);
  assert.equal(back.when.getTime(), 7);
  assert.equal(decodeValue({ $type: "handle", kind: "Promise" }), undefined);
  assert.deepEqual(decodeValue({ plain: [1] }), { plain: [1] });
  assert.deepEqual(decodeArgs(null), []);
  const args = [{ $type: "Date", $ref: 1 }];
  assert.equal(decodeArgs(args), args);
});
