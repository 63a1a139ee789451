import { register } from "node:module";
register("./workers-stub-hooks.mjs", import.meta.url);
