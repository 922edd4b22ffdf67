// Our additions to the published sing-box configuration schema, which
// describes sing-box 1.12. The program targets sing-box 1.14, whose
// documentation adds what is written below; each addition names the version
// that brought it. The published schema's unions are also rewritten so that
// an object is checked only against the variant its "type" or "action"
// selects: the errors then speak of that variant alone.

const duration = { type: "string", description: "Go duration, e.g. 15s" };

// sing-box 1.13.0, dial fields: TCP keep-alive idle time and interval.
const dialAdditions = {
  tcp_keep_alive: duration,
  tcp_keep_alive_interval: duration,
};

// sing-box 1.14.0, DNS rule item: match the response an earlier "evaluate"
// action obtained.
const dnsMatcherAdditions = {
  match_response: { type: "boolean" },
};

// sing-box 1.14.0, DNS rule actions.
const dnsActionAdditions = {
  // Sends the query to the server and keeps the response for the
  // match_response items of the rules that follow.
  evaluate: {
    properties: {
      server: { type: "string" },
      disable_cache: { type: "boolean" },
      rewrite_ttl: { type: "integer", minimum: 0 },
      client_subnet: { type: "string" },
    },
    required: ["server"],
  },
  // Answers with the response that "evaluate" obtained.
  respond: { properties: {}, required: [] },
};

// sing-box 1.13.0, route options: look up the process of every connection,
// not only where a rule asks for it.
const routeAdditions = {
  find_process: { type: "boolean" },
};

// Types the target core no longer reads in these lists. The legacy DNS
// server form (an "address" URL) was removed in sing-box 1.14.0 and the
// WireGuard outbound in 1.13.0 (WireGuard is an endpoint).
const removed = {
  DNSServer: [undefined],
  Outbound: ["wireguard"],
};

// Differences the builder keeps because the program's own format asks for
// them; the check accepts them and names them in its summary.
export const knownDifferences = [
  "WireGuard nodes are moved to \"endpoints\" in the outbound form (local_address, peer_public_key, " +
    "server, server_port), which the WireGuard endpoint of sing-box 1.12+ does not read",
];

function resolve(schema, ref) {
  return schema.$defs[ref.replace("#/$defs/", "")];
}

// {anyOf: [$ref...]} keyed by each variant's properties.type.const becomes
// an if/then per type.
function dispatchByType(schema, name, extra = {}) {
  const def = schema.$defs[name];
  const branches = new Map();
  for (const b of def.anyOf) {
    const target = b.$ref ? resolve(schema, b.$ref) : b;
    const type = target.properties?.type?.const;
    if ((removed[name] ?? []).includes(type)) continue;
    branches.set(type, b);
  }
  for (const [type, alt] of Object.entries(extra)) {
    branches.set(type, branches.has(type) ? { anyOf: [branches.get(type), alt] } : alt);
  }
  schema.$defs[name] = {
    type: "object",
    required: ["type"],
    properties: { type: { enum: [...branches.keys()] } },
    allOf: [...branches].map(([type, then]) => ({
      if: { properties: { type: { const: type } }, required: ["type"] },
      then,
    })),
  };
}

function addDialFields(schema) {
  for (const def of Object.values(schema.$defs)) {
    if (def?.properties?.connect_timeout) Object.assign(def.properties, dialAdditions);
  }
}

// A rule list's union (default rules by action, and logical rules) rebuilt
// from the published variants: matcher items shared by all, the fields of
// each action, actions allowed on logical rules too, and nested rules that
// carry matchers only. A rule without "action" routes.
function rebuildRules(schema, name, logicalName, extraMatchers, extraActions) {
  const variants = schema.$defs[name].anyOf[0].anyOf;
  const shared = Object.keys(variants[0].properties).filter((k) =>
    variants.every((v) => k in v.properties),
  );
  const matchers = {};
  for (const k of shared) if (k !== "action") matchers[k] = variants[0].properties[k];
  Object.assign(matchers, extraMatchers);

  const actions = new Map();
  for (const v of variants) {
    const action = v.properties.action?.const ?? "route";
    const fields = {};
    for (const [k, p] of Object.entries(v.properties)) if (!(k in matchers) && k !== "action") fields[k] = p;
    const required = (v.required ?? []).filter((k) => k !== "action");
    const known = actions.get(action);
    if (known) {
      Object.assign(known.properties, fields);
    } else {
      actions.set(action, { properties: fields, required });
    }
  }
  for (const [action, shape] of Object.entries(extraActions)) actions.set(action, shape);

  const logical = schema.$defs[logicalName].properties;
  const matchName = `${name}Match`;
  const ruleObject = (base, action, shape, required) => ({
    type: "object",
    properties: { ...base, action: { const: action }, ...shape.properties },
    required: [...required, ...shape.required],
    additionalProperties: false,
  });
  const byAction = (base, required) => ({
    type: "object",
    properties: { action: { enum: [...actions.keys()] } },
    allOf: [...actions].map(([action, shape]) => ({
      if:
        action === "route"
          ? { anyOf: [{ not: { required: ["action"] } }, { properties: { action: { const: "route" } } }] }
          : { properties: { action: { const: action } }, required: ["action"] },
      then: ruleObject(base, action, shape, required),
    })),
  });
  const logicalBase = {
    type: logical.type,
    mode: logical.mode,
    rules: { type: "array", minItems: 1, items: { $ref: `#/$defs/${matchName}` } },
    invert: logical.invert,
  };
  schema.$defs[matchName] = {
    if: { properties: { type: { const: "logical" } }, required: ["type"] },
    then: {
      type: "object",
      properties: logicalBase,
      required: ["type", "mode", "rules"],
      additionalProperties: false,
    },
    else: { type: "object", properties: matchers, additionalProperties: false },
  };
  schema.$defs[name] = {
    if: { properties: { type: { const: "logical" } }, required: ["type"] },
    then: byAction(logicalBase, ["type", "mode", "rules"]),
    else: byAction(matchers, []),
  };
}

export function applyOverlay(schema) {
  addDialFields(schema);
  Object.assign(schema.$defs.RouteOptions.properties, routeAdditions);
  rebuildRules(schema, "DNSRule", "LogicalDNSRule", dnsMatcherAdditions, dnsActionAdditions);
  rebuildRules(schema, "RouteRule", "LogicalRouteRule", {}, {});
  dispatchByType(schema, "Outbound");
  dispatchByType(schema, "Inbound");
  dispatchByType(schema, "DNSServer");
  dispatchByType(schema, "Endpoint", { wireguard: { $ref: "#/$defs/LegacyWireGuardOutboundOptions" } });
  return schema;
}
