#!/usr/bin/env bash
# The browser-mode contract as a user or tool meets it: start the program, read the
# address it prints, call the bridge with and without the token, and check the log.
set -euo pipefail
BIN="${QUOREL_BIN:?}"
DATA="$(mktemp -d)"
OUT="$DATA.out"
"$BIN" --serve --port 0 --data-dir "$DATA" > "$OUT" 2>&1 &
PID=$!
trap 'kill $PID 2>/dev/null || true; wait $PID 2>/dev/null || true; rm -rf "$DATA" "$OUT"' EXIT
URL=""
for _ in $(seq 1 100); do
  URL="$(grep -E '^http://127\.0\.0\.1:[0-9]+/#token=[0-9a-f]{64}$' "$OUT" || true)"
  [ -n "$URL" ] && break
  sleep 0.1
done
[ -n "$URL" ] || { echo "no address printed"; cat "$OUT"; exit 1; }
BASE="${URL%%/#*}"
TOKEN="${URL##*#token=}"
fail() { echo "FAIL: $*"; exit 1; }

answer="$(curl -s -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
  -d '{"command":"host_get_desktop_runtime_info","args":{}}' "$BASE/__bridge/invoke")"
echo "$answer" | grep -q '"appVersion":"0.9.1"' || fail "runtime info: $answer"

code="$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
  -d '{"command":"host_get_desktop_runtime_info","args":{}}' "$BASE/__bridge/invoke")"
[ "$code" = 401 ] || fail "call without token answered $code"

headers="$(curl -s -D - -o "$DATA/page.html" "$BASE/some/unknown/route")"
echo "$headers" | grep -qi '^Content-Security-Policy: default-src' || fail "no policy header"
grep -q '<html' "$DATA/page.html" || fail "unknown path did not answer index.html"

grep -q '"message":"Desktop runtime initialized"' "$DATA/diagnostics/desktop-runtime.jsonl" || fail "no start-up log entry"

# SIGTERM stops the server and the process cleanly (status 0), whichever of its threads
# the kernel picks; the default action would end it with 143 from a worker.
kill -TERM "$PID"
status=0
wait "$PID" || status=$?
[ "$status" = 0 ] || fail "SIGTERM ended the process with status $status"
grep -q '"message":"Desktop runtime stopping on SIGTERM"' "$DATA/diagnostics/desktop-runtime.jsonl" || fail "no stop log entry"
grep -q '"message":"Desktop runtime stopped"' "$DATA/diagnostics/desktop-runtime.jsonl" || fail "no clean-stop log entry"
echo "browser mode: 5 passed, 0 failed"
