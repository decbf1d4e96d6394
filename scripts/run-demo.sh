#!/usr/bin/env bash
# Builds the release build and plays a short scripted DAP session through the adapter,
# printing every request and answer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$(bash "$root/scripts/build.sh" release)"
exec python3 "$root/scripts/demo_session.py" "$dir/brambleknot-dap"
