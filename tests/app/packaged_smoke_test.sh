#!/usr/bin/env bash
# Runs the real packaged program in a fresh folder, from another working
# directory: its first start lays out the folder beside it; a second start
# restores an edited packaged file and keeps the page images. Each run waits
# for the port, fetches a page, a static file and the settings, and stops.
set -euo pipefail
packaged=$1
dir=$(mktemp -d)
work=$(mktemp -d)
pid=
stop() { if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi; pid=; }
trap 'stop; rm -rf "$dir" "$work" "$dir.log"' EXIT
fail() { echo "FAIL: $*"; cat "$dir.log"; exit 1; }
cp "$(dirname "$packaged")"/* "$dir"/

port_taken() { ss -Hltn 'sport = :5000' | grep -q .; }

start() {
  # The shipped program always uses port 5000; when another program takes it
  # first (the test machine may be shared), wait for it and try again.
  for _attempt in 1 2 3 4 5; do
    for _ in $(seq 1 600); do port_taken || break; sleep 0.1; done
    (cd "$work" && exec "$dir/quillfen") 2>"$dir.log" &
    pid=$!
    for _ in $(seq 1 400); do
      if grep -q "서버를 시작할 수 없습니다" "$dir.log"; then stop; break; fi
      curl -s -o /dev/null http://127.0.0.1:5000/ && return 0
      kill -0 "$pid" 2>/dev/null || fail "program exited"
      sleep 0.05
    done
  done
  fail "port 5000 never answered"
}

check_serving() {
  curl -sf http://127.0.0.1:5000/ | grep -q "서술형 채점 프로그램" || fail "main page"
  curl -sf http://127.0.0.1:5000/static/css/custom.css >/dev/null || fail "custom.css"
  curl -sf http://127.0.0.1:5000/api/get_config | grep -q '"rpm_per_key":15' || fail "get_config"
}

start
check_serving
[ -d "$dir/static/uploads" ] || fail "static/uploads missing after first start"
expected=$'{\n  "api_keys": [],\n  "current_model": "gemini-3.5-flash-lite",\n  "rpm_per_key": 15,\n  "custom_models": [\n    "gemini-3.5-flash-lite"\n  ]\n}'
[ "$(cat "$dir/config.json"; echo x)" = "${expected}x" ] || fail "config.json is not the eight default lines"
[ ! -e "$dir/temp_autosave.json" ] || fail "autosave written at start"
[ -z "$(ls -A "$work")" ] || fail "files written into the working directory"
stop

packaged_css=$(cat "$dir/static/css/custom.css")
echo "edited" > "$dir/static/css/custom.css"
echo "page" > "$dir/static/uploads/student_0a1b2c3d_0.png"
start
check_serving
[ "$(cat "$dir/static/css/custom.css")" = "$packaged_css" ] || fail "custom.css was not restored from the package"
[ "$(cat "$dir/static/uploads/student_0a1b2c3d_0.png")" = "page" ] || fail "page image lost"
echo "packaged smoke test passed"
