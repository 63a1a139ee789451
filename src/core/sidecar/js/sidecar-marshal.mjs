// Turns any JavaScript value into a JSON tree the daemon can read: every
// non-primitive is tagged with "$type", objects that can be shared carry a
// "$id" and later occurrences are {"$ref": id}, and values that are too
// deep, too large or too many are cut.

export const CAP = Object.freeze({
  depth: 64,
  nodes: 10000,
  str: 1024 * 1024,
  buf: 1024 * 1024,
  body: 1024 * 1024,
  stack: 4096,
});

const HANDLE_KINDS = new Set([
  "ReadableStream", "WritableStream", "TransformStream", "ReadableStreamDefaultReader", "WebSocket",
  "Request", "Blob", "File", "Promise", "MessagePort", "AbortSignal", "AbortController", "FormData",
]);

const TYPED_ARRAYS = new Set([
  "Int8Array", "Uint8Array", "Uint8ClampedArray", "Int16Array", "Uint16Array", "Int32Array",
  "Uint32Array", "Float32Array", "Float64Array", "BigInt64Array", "BigUint64Array",
]);

const B64_SLICE = 0x8000;

export function bytesToB64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += B64_SLICE) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + B64_SLICE));
  }
  return btoa(binary);
}

export function b64ToBytes(text) {
  const binary = atob(String(text ?? ""));
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

function ctorName(obj) {
  try {
    const name = obj.constructor && obj.constructor.name;
    return typeof name === "string" && name ? name : "Object";
  } catch {
    return "Object";
  }
}

function isLiveHandle(obj, name) {
  if (HANDLE_KINDS.has(name)) return true;
  try {
    return typeof obj.then === "function";
  } catch {
    return false;
  }
}

function encodeNumber(n) {
  if (Number.isNaN(n)) return { $type: "number", value: "NaN" };
  if (n === Infinity) return { $type: "number", value: "Infinity" };
  if (n === -Infinity) return { $type: "number", value: "-Infinity" };
  if (Object.is(n, -0)) return { $type: "number", value: "-0" };
  return n;
}

function encodeBytes(type, id, bytes) {
  const truncated = bytes.length > CAP.buf;
  const sent = truncated ? bytes.subarray(0, CAP.buf) : bytes;
  return { $type: type, $id: id, bytes: bytesToB64(sent), truncated };
}

const TEXT_TYPES = ["json", "text", "xml", "x-www-form-urlencoded"];

async function encodeResponse(res) {
  const headers = [];
  for (const [name, value] of res.headers) headers.push([name, value]);
  const type = (res.headers.get("content-type") || "").toLowerCase();
  const textual = type === "" || TEXT_TYPES.some((t) => type.includes(t));
  let body;
  let bodyTruncated = false;
  try {
    const chunks = [];
    let total = 0;
    if (res.body) {
      const reader = res.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        const chunk = value instanceof Uint8Array ? value : new Uint8Array(value);
        if (total + chunk.length > CAP.body) {
          chunks.push(chunk.subarray(0, CAP.body - total));
          total = CAP.body;
          bodyTruncated = true;
          break;
        }
        chunks.push(chunk);
        total += chunk.length;
      }
      try {
        await reader.cancel();
      } catch {
        // The stream is already closed.
      }
    }
    const bytes = new Uint8Array(total);
    let at = 0;
    for (const c of chunks) {
      bytes.set(c, at);
      at += c.length;
    }
    let text = null;
    if (textual) {
      try {
        text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
      } catch {
        text = null;
      }
    }
    body = text !== null ? { kind: "text", text } : { kind: "base64", bytes: bytesToB64(bytes) };
  } catch (err) {
    body = { kind: "text", text: `\u27e8body unavailable: ${err && err.message ? err.message : String(err)}\u27e9` };
  }
  return {
    $type: "Response",
    status: res.status,
    statusText: res.statusText || "",
    headers,
    body,
    bodyTruncated,
  };
}

export async function encodeValue(root) {
  const ids = new Map();
  let nextId = 1;
  let budget = CAP.nodes;

  async function walk(v, depth) {
    if (v === null || typeof v === "boolean") return v;
    if (typeof v === "number") return encodeNumber(v);
    if (typeof v === "string") {
      return v.length > CAP.str ? { $type: "string", value: v.slice(0, CAP.str), truncated: true } : v;
    }
    if (v === undefined) return { $type: "undefined" };
    if (typeof v === "bigint") return { $type: "bigint", value: v.toString() };
    if (typeof v === "symbol") return { $type: "handle", kind: "Symbol", summary: v.toString() };
    if (typeof v === "function") {
      return { $type: "handle", kind: "Function", summary: `[Function ${v.name || "anonymous"}]` };
    }

    if (ids.has(v)) return { $ref: ids.get(v) };
    const name = ctorName(v);
    if (depth > CAP.depth) return { $type: "truncated", reason: "depth", kind: name };
    budget -= 1;
    if (budget < 0) return { $type: "truncated", reason: "budget", kind: name };

    if (v instanceof Date) {
      const ms = v.getTime();
      return { $type: "Date", epochMs: Number.isNaN(ms) ? null : ms };
    }
    if (v instanceof RegExp) return { $type: "RegExp", source: v.source, flags: v.flags };
    if (v instanceof Error) {
      const out = { $type: "Error", name: String(v.name), message: String(v.message) };
      if (typeof v.stack === "string") out.stack = v.stack.slice(0, CAP.stack);
      return out;
    }
    if (typeof Response !== "undefined" && v instanceof Response) return encodeResponse(v);

    const register = () => {
      const id = nextId++;
      ids.set(v, id);
      return id;
    };
    if (v instanceof ArrayBuffer) return encodeBytes("ArrayBuffer", register(), new Uint8Array(v));
    if (ArrayBuffer.isView(v)) {
      const type = v instanceof DataView ? "DataView" : name;
      return encodeBytes(type, register(), new Uint8Array(v.buffer, v.byteOffset, v.byteLength));
    }
    if (v instanceof Map) {
      const out = { $type: "Map", $id: register(), entries: [] };
      for (const [key, value] of v) out.entries.push([await walk(key, depth + 1), await walk(value, depth + 1)]);
      return out;
    }
    if (v instanceof Set) {
      const out = { $type: "Set", $id: register(), values: [] };
      for (const value of v) out.values.push(await walk(value, depth + 1));
      return out;
    }
    if (Array.isArray(v)) {
      const out = { $type: "array", $id: register(), items: [] };
      for (let i = 0; i < v.length; i++) out.items.push(await walk(v[i], depth + 1));
      return out;
    }
    if (isLiveHandle(v, name)) return { $type: "handle", kind: name, summary: `[${name}]` };

    const id = register();
    let keys;
    try {
      keys = Object.keys(v);
    } catch {
      ids.delete(v);
      nextId -= 1;
      return { $type: "handle", kind: name, summary: `[${name}]` };
    }
    const out = { $type: "object", $id: id, props: [] };
    for (const key of keys) {
      let value;
      try {
        value = v[key];
      } catch (err) {
        value = err;
      }
      out.props.push([key, await walk(value, depth + 1)]);
    }
    return out;
  }

  return walk(root, 0);
}

export function decodeArgs(args) {
  if (args === null || args === undefined) return [];
  return args;
}

const NUMBER_TAGS = { NaN: NaN, Infinity: Infinity, "-Infinity": -Infinity, "-0": -0 };

export function decodeValue(wire) {
  const byId = new Map();
  function dec(w) {
    if (w === null || typeof w !== "object") return w;
    if (Array.isArray(w)) return w.map(dec);
    if ("$ref" in w && Object.keys(w).length === 1) return byId.get(w.$ref);
    switch (w.$type) {
      case undefined: {
        const out = {};
        for (const [k, val] of Object.entries(w)) out[k] = dec(val);
        return out;
      }
      case "string": return w.value;
      case "number": return NUMBER_TAGS[w.value];
      case "undefined": return undefined;
      case "bigint": return BigInt(w.value);
      case "Date": return new Date(w.epochMs === null ? NaN : w.epochMs);
      case "RegExp": return new RegExp(w.source, w.flags);
      case "Error": {
        const e = new Error(w.message);
        e.name = w.name;
        if (typeof w.stack === "string") e.stack = w.stack;
        return e;
      }
      case "ArrayBuffer": {
        const out = b64ToBytes(w.bytes).buffer;
        byId.set(w.$id, out);
        return out;
      }
      case "DataView": {
        const out = new DataView(b64ToBytes(w.bytes).buffer);
        byId.set(w.$id, out);
        return out;
      }
      case "Map": {
        const out = new Map();
        byId.set(w.$id, out);
        for (const [k, val] of w.entries || []) out.set(dec(k), dec(val));
        return out;
      }
      case "Set": {
        const out = new Set();
        byId.set(w.$id, out);
        for (const val of w.values || []) out.add(dec(val));
        return out;
      }
      case "array": {
        const out = [];
        byId.set(w.$id, out);
        for (const val of w.items || []) out.push(dec(val));
        return out;
      }
      case "object": {
        const out = {};
        byId.set(w.$id, out);
        for (const [k, val] of w.props || []) out[k] = dec(val);
        return out;
      }
      default: {
        if (TYPED_ARRAYS.has(w.$type)) {
          const bytes = b64ToBytes(w.bytes);
          const Ctor = globalThis[w.$type];
          const out = new Ctor(bytes.buffer, 0, Math.floor(bytes.byteLength / Ctor.BYTES_PER_ELEMENT));
          byId.set(w.$id, out);
          return out;
        }
        return undefined;
      }
    }
  }
  return dec(wire);
}
