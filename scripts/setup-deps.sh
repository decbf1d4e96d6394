#!/usr/bin/env bash
# Installs every build and test dependency that is missing. Safe to run again:
# it only touches what is absent, and does nothing when all is in place.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  ninja-build
  nlohmann-json3-dev
  libcurl4-openssl-dev
  libssl-dev
  libicu-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  pkg-config
  openssl
  ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "setup-deps: installing ${missing[*]}" >&2
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# The Rust grammar and the tree-sitter C library it needs are taken from npm at fixed versions,
# with their install scripts ignored; only their C sources are compiled, into the binary.
# The grammar names an older library as its peer, hence --legacy-peer-deps.
grammar_version="0.24.0"
tree_sitter_version="0.25.1"
grammar_dir="$root/third_party/grammar"
stamp="$grammar_dir/.version"
pinned="tree-sitter-rust@$grammar_version tree-sitter@$tree_sitter_version"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$pinned" ] \
   || [ ! -f "$grammar_dir/node_modules/tree-sitter-rust/src/parser.c" ] \
   || [ ! -f "$grammar_dir/node_modules/tree-sitter/vendor/tree-sitter/lib/src/lib.c" ]; then
  echo "setup-deps: fetching $pinned" >&2
  rm -rf "$grammar_dir"
  mkdir -p "$grammar_dir"
  (cd "$grammar_dir" && npm install --silent --no-audit --no-fund --ignore-scripts --legacy-peer-deps \
     --no-save --prefix "$grammar_dir" "tree-sitter-rust@$grammar_version" \
     "tree-sitter@$tree_sitter_version" >&2)
  echo "$pinned" > "$stamp"
fi

# The end-to-end tests check every message the adapter writes against a JSON schema of the
# Debug Adapter Protocol. It is generated here, once, from the protocol's published TypeScript
# types; the types, the generator and the TypeScript it runs on come from npm at fixed
# versions, with their install scripts ignored.
dap_types_version="1.68.0"
schema_generator_version="2.4.0"
typescript_version="5.8.3"
# Raise the recipe number whenever the steps below change, so that a set-up made by the old
# steps is made again.
dap_schema_stamp_text="@vscode/debugprotocol@$dap_types_version ts-json-schema-generator@$schema_generator_version typescript@$typescript_version recipe 1"
dap_schema_dir="$root/third_party/dap-schema"
dap_schema="$dap_schema_dir/debugAdapterProtocol.json"
dap_schema_stamp="$dap_schema_dir/.version"
if [ ! -f "$dap_schema_stamp" ] || [ "$(cat "$dap_schema_stamp")" != "$dap_schema_stamp_text" ] || [ ! -f "$dap_schema" ]; then
  echo "setup-deps: generating the DAP schema from @vscode/debugprotocol@$dap_types_version" >&2
  rm -rf "$dap_schema_dir"
  mkdir -p "$dap_schema_dir"
  (cd "$dap_schema_dir" && npm install --silent --no-audit --no-fund --ignore-scripts \
     --no-save --prefix "$dap_schema_dir" "@vscode/debugprotocol@$dap_types_version" \
     "ts-json-schema-generator@$schema_generator_version" "typescript@$typescript_version" >&2)
  # The declarations give each message's fixed "type", "event" or "command" only as a comment
  # (`// event: 'stopped';`); those lines are made declarations again, so that the schema
  # holds each message kind to its own value.
  sed -E "s#^([[:space:]]*)// ((type|event|command): '[^']*';)[[:space:]]*\$#\1\2#" \
    "$dap_schema_dir/node_modules/@vscode/debugprotocol/lib/debugProtocol.d.ts" \
    > "$dap_schema_dir/debugProtocol.d.ts"
  node "$dap_schema_dir/node_modules/ts-json-schema-generator/bin/ts-json-schema-generator.js" \
    --path "$dap_schema_dir/debugProtocol.d.ts" --type '*' --expose all \
    --out "$dap_schema_dir/generated.json" >&2
  # TypeScript has one number type; in the protocol every number counts whole things
  # (sequence numbers, ids, lines, columns, lengths, offsets, exit codes) except a progress
  # percentage, so every number but "percentage" becomes an integer.
  node - "$dap_schema_dir/generated.json" "$dap_schema_dir/schema.tmp" <<'JS' >&2
const fs = require("fs");
const [, , input, output] = process.argv;
const schema = JSON.parse(fs.readFileSync(input, "utf8"));
let integers = 0;
let constants = 0;
function visit(node, member) {
  if (typeof node !== "object" || node === null || Array.isArray(node)) return;
  if (member !== "percentage") {
    if (node.type === "number") { node.type = "integer"; integers++; }
    if (Array.isArray(node.type) && node.type.includes("number")) {
      node.type = node.type.map((name) => (name === "number" ? "integer" : name));
      integers++;
    }
  }
  if ("const" in node) constants++;
  for (const [name, sub] of Object.entries(node.properties || {})) visit(sub, name);
  for (const sub of Object.values(node.definitions || {})) visit(sub, undefined);
  for (const key of ["allOf", "anyOf", "oneOf"]) for (const sub of node[key] || []) visit(sub, member);
  visit(node.items, member);
  visit(node.additionalProperties, member);
}
visit(schema, undefined);
const stopped = (schema.definitions || {})["DebugProtocol.StoppedEvent"];
if (!integers || !constants || !stopped || stopped.properties.event.const !== "stopped") {
  console.error("setup-deps: the generated DAP schema does not have the expected form");
  process.exit(1);
}
fs.writeFileSync(output, JSON.stringify(schema, null, 2) + "\n");
JS
  mv "$dap_schema_dir/schema.tmp" "$dap_schema"
  echo "$dap_schema_stamp_text" > "$dap_schema_stamp"
fi
