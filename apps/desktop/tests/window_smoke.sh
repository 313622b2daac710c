#!/usr/bin/env bash
# Opens the real window under Xvfb: the interface must load from the quorel: scheme and
# answer one command through the WebKit bridge, and what it writes as the window closes must
# reach the engine.
set -euo pipefail
BIN="$1"
DATA="$(mktemp -d)"
trap 'rm -rf "$DATA"' EXIT
export XDG_RUNTIME_DIR="$DATA/runtime"; mkdir -m 700 -p "$XDG_RUNTIME_DIR"
export XDG_CONFIG_HOME="$DATA/config" XDG_CACHE_HOME="$DATA/cache"
out="$(xvfb-run -a -s '-screen 0 1400x900x24' "$BIN" --smoke-test --data-dir "$DATA/app" 2>"$DATA/stderr")" || {
  echo "window smoke test failed: $out"; cat "$DATA/stderr"; exit 1; }
echo "$out"
echo "$out" | grep -q '"rendered":true' || { echo "interface did not render"; exit 1; }
echo "$out" | grep -q '"secure":true' || { echo "page is not a secure context"; exit 1; }
echo "$out" | grep -q '"appVersion":"0.9.1"' || { echo "no runtime info"; exit 1; }
closed="$(python3 -c 'import sqlite3, sys; r = sqlite3.connect(sys.argv[1]).execute("SELECT value FROM settings WHERE key = ?", ("quorel:smokeClosed",)).fetchone(); print(r[0] if r else "")' "$DATA/app/settings.sqlite3")"
[ "$closed" = "saved" ] || { echo "what the page wrote as the window closed was lost"; exit 1; }
echo "window smoke: 1 passed, 0 failed"
