#!/usr/bin/env bash
# Builds and runs every test: the normal build, then the sanitizer build.
# BRAMBLEKNOT_BUILDS="release" limits the run to the kinds named.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for kind in ${BRAMBLEKNOT_BUILDS:-release sanitize}; do
  echo "== $kind build" >&2
  dir="$(bash "$root/scripts/build.sh" "$kind")"
  ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 600
done
