#!/usr/bin/env bash
# Configures and builds one kind of build: "release" (default), "sanitize"
# (AddressSanitizer + UndefinedBehaviorSanitizer) or "tsan" (ThreadSanitizer), each in
# build/<kind>. Prints the build folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-release}"
bash "$root/scripts/setup-deps.sh"

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  sanitize) flags=(-DCMAKE_BUILD_TYPE=Debug -DBRAMBLEKNOT_SANITIZE=ON -DBRAMBLEKNOT_BENCHMARKS=OFF) ;;
  # Optimised, so that the threaded tests run at a fraction of the slow-down they would at -O0.
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRAMBLEKNOT_SANITIZE_THREAD=ON -DBRAMBLEKNOT_BENCHMARKS=OFF) ;;
  *) echo "unknown build kind: $kind (release, sanitize or tsan)" >&2; exit 2 ;;
esac
dir="$root/build/$kind"
cmake -S "$root" -B "$dir" "${generator[@]}" "${flags[@]}" -DBRAMBLEKNOT_SKIP_SETUP=ON >&2
cmake --build "$dir" --parallel "$(nproc)" >&2
echo "$dir"
