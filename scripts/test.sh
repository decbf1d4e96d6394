#!/usr/bin/env bash
# Builds and runs the tests: every test in the normal build, then every test in the
# AddressSanitizer + UndefinedBehaviorSanitizer build, then the tests labelled `threads` (those
# that start threads or drive the adapter's workers) in the ThreadSanitizer build.
# BRAMBLEKNOT_BUILDS="release tsan" limits the run to the kinds named.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for kind in ${BRAMBLEKNOT_BUILDS:-release sanitize tsan}; do
  echo "== $kind build" >&2
  dir="$(bash "$root/scripts/build.sh" "$kind")"
  selection=()
  if [ "$kind" = tsan ]; then selection=(--label-regex '^threads$'); fi
  ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 600 "${selection[@]}"
done
