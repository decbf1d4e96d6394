#!/usr/bin/env bash
# Installs every build and test dependency that is missing. Safe to run again:
# it only touches what is absent, and does nothing when all is in place.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
grammar_version="0.23.2"
grammar_dir="$root/third_party/grammar"

packages=(
  ninja-build
  nlohmann-json3-dev
  libcurl4-openssl-dev
  libssl-dev
  libicu-dev
  libtree-sitter-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  pkg-config
  openssl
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

# The Rust grammar is taken from npm at a fixed version, with its install
# scripts ignored; only its generated C sources are compiled.
stamp="$grammar_dir/.version"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$grammar_version" ] \
   || [ ! -f "$grammar_dir/node_modules/tree-sitter-rust/src/parser.c" ]; then
  echo "setup-deps: fetching tree-sitter-rust@$grammar_version" >&2
  rm -rf "$grammar_dir"
  mkdir -p "$grammar_dir"
  (cd "$grammar_dir" && npm install --silent --no-audit --no-fund --ignore-scripts \
     --no-save --prefix "$grammar_dir" "tree-sitter-rust@$grammar_version" >&2)
  echo "$grammar_version" > "$stamp"
fi
