// Module hooks that stand in for the Workers runtime module while the
// sidecar wrapper runs under plain Node.js.
const STUB = `
export class DurableObject {
  constructor(ctx, env) { this.ctx = ctx; this.env = env; }
}
export class WorkerEntrypoint {
  constructor(ctx, env) { this.ctx = ctx; this.env = env; }
}
`;

export async function resolve(specifier, context, next) {
  if (specifier === "cloudflare:workers") return { url: "tolvex-stub:workers", shortCircuit: true };
  return next(specifier, context);
}

export async function load(url, context, next) {
  if (url === "tolvex-stub:workers") return { format: "module", source: STUB, shortCircuit: true };
  return next(url, context);
}
