#!/usr/bin/env bash
# Holds the build to the bench signature that the latest commit quoting one claims: a change
# that alters the search must say so with a new "Bench: N" line.
set -euo pipefail
binary="${1:?usage: check_bench.sh path/to/quorvex}"
cd "$(dirname "${BASH_SOURCE[0]}")/.."

claimed="$(git log --format=%B 2>/dev/null | grep -m1 -E '^Bench: [0-9]+' | awk '{print $2}' || true)"
actual="$("$binary" bench 2>&1 >/dev/null | awk '/^Nodes searched/ {print $4}')"

if [ -z "$actual" ]; then
  echo "bench printed no node count" >&2
  exit 1
fi
if [ -z "$claimed" ]; then
  echo "Bench: $actual (no commit claims a signature yet)"
  exit 0
fi
if [ "$claimed" != "$actual" ]; then
  echo "Bench signature mismatch: the latest commit claims $claimed, this build gives $actual" >&2
  exit 1
fi
echo "Bench: $actual (matches the latest claimed signature)"
