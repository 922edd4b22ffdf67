// Validates sing-box configurations against the published configuration
// schema with our overlay (overlay.mjs). Files and folders (every *.json in
// them) are given on the command line; --dump PROGRAM --out FOLDER first runs
// the builder's dump program into that folder and checks its files too.
//
// Exit codes: 0 all valid, 1 some invalid, 2 usage, 77 the npm packages are
// missing (scripts/setup installs them); with CORVANE_SCHEMA_REQUIRED set the
// last is 1, so CI cannot skip the check.

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, "package.json"));

let Ajv2020, schemaPath;
try {
  Ajv2020 = require("ajv/dist/2020.js");
  schemaPath = require.resolve("@black-duty/sing-box-schema/schema.json");
} catch {
  console.error(`schema check: the npm packages are not installed; run scripts/setup (npm ci in ${here})`);
  process.exit(process.env.CORVANE_SCHEMA_REQUIRED ? 1 : 77);
}
const { applyOverlay, knownDifferences } = await import("./overlay.mjs");

const args = process.argv.slice(2);
let dump, out;
const inputs = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--dump") dump = args[++i];
  else if (args[i] === "--out") out = args[++i];
  else inputs.push(args[i]);
}
if ((dump && !out) || (!dump && inputs.length === 0)) {
  console.error("usage: check.mjs [--dump PROGRAM --out FOLDER] [FILE|FOLDER...]");
  process.exit(2);
}
if (dump) {
  fs.rmSync(out, { recursive: true, force: true });
  execFileSync(dump, [out], { stdio: "inherit" });
  inputs.push(out);
}

const files = [];
for (const input of inputs) {
  if (fs.statSync(input).isDirectory()) {
    for (const name of fs.readdirSync(input).sort()) if (name.endsWith(".json")) files.push(path.join(input, name));
  } else {
    files.push(input);
  }
}

// The published schema names its parts with "id", which JSON Schema 2020-12
// spells "$id"; they are only labels, so they go.
function dropIds(node, isMap) {
  if (Array.isArray(node)) return node.forEach((n) => dropIds(n, false));
  if (!node || typeof node !== "object") return;
  for (const [k, v] of Object.entries(node)) {
    if (!isMap && k === "id" && typeof v === "string") delete node[k];
    else dropIds(v, !isMap && ["properties", "$defs", "patternProperties"].includes(k));
  }
}

const schema = JSON.parse(fs.readFileSync(schemaPath, "utf8"));
dropIds(schema, false);
applyOverlay(schema);
const ajv = new Ajv2020.default({ strict: false, allErrors: true, validateFormats: false });
const validate = ajv.compile(schema);

let bad = 0;
for (const file of files) {
  const doc = JSON.parse(fs.readFileSync(file, "utf8"));
  if (validate(doc)) continue;
  ++bad;
  // "if" failures only say that a "then" failed, and an error on an object
  // that has errors further in only says that no alternative fitted: the
  // deeper errors say why.
  const all = validate.errors.filter((e) => e.keyword !== "if");
  const errors = all.filter((e) => !all.some((d) => d.instancePath.startsWith(e.instancePath + "/")));
  console.log(`${file}:`);
  for (const e of errors.slice(0, 20)) {
    console.log(`  ${e.instancePath || "/"} ${e.message} ${JSON.stringify(e.params)}`);
  }
  if (errors.length > 20) console.log(`  ... ${errors.length - 20} more`);
}
console.log(`${files.length - bad} of ${files.length} configurations valid (sing-box schema ${schema.version} with our overlay)`);
for (const d of knownDifferences) console.log(`known difference: ${d}`);
process.exit(bad ? 1 : 0);
