#!/usr/bin/env bash
# Manual bench: the desktop program's resident memory across rounds of bridge messages, from outside, on
# the release build. The program runs signed in against the cloud stand-in, in a private HOME and XDG
# folders; each round sends scheduled_create with a 4 KB prompt, scheduled_list, list_workflows_detailed
# and bridge messages of 20,000 empty objects (60 KB), then leaves the program alone for `settle`
# seconds (the heap is handed back once a burst has calmed down, looked at every 5 s). Prints one row
# per round: VmRSS, RssAnon and threads, and the RSS over the start's.
#
#   TAVRIN_PRESET=release scripts/build Tavrin tavrin-bridge fake_maker_cloud
#   bench/bridge_rss.sh [rounds=5] [settle=12]
#
# The program inherits this environment, so allocator settings can be compared in one go, e.g.
#   MALLOC_ARENA_MAX=64 bench/bridge_rss.sh
# TAVRIN_BUILD_DIR names another build folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVRIN_BUILD_DIR:-$root/build-release}"
rounds="${1:-5}"
settle="${2:-12}"
for program in Tavrin tavrin-bridge fake_maker_cloud; do
  [[ -x "$build/bin/$program" ]] || { echo "no $build/bin/$program: build it in the release folder first" >&2; exit 1; }
done

T="$(mktemp -d)"
cloud_pid=""
app_pid=""
finish() {
  [[ -n "$app_pid" ]] && kill -TERM "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [[ -n "$cloud_pid" ]] && kill -TERM "$cloud_pid" 2>/dev/null && wait "$cloud_pid" 2>/dev/null
  rm -rf "$T"
}
trap finish EXIT
mkdir -p "$T/home" "$T/data" "$T/config" "$T/cache" "$T/run"
chmod 700 "$T/run"
export HOME="$T/home" XDG_DATA_HOME="$T/data" XDG_CONFIG_HOME="$T/config" XDG_CACHE_HOME="$T/cache" XDG_RUNTIME_DIR="$T/run"
export TAVRIN_ROUTING_PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
export BROWSER="$root/scripts/terminal-browser"
unset DISPLAY

"$build/bin/fake_maker_cloud" >"$T/cloud.env" 2>"$T/cloud.err" &
cloud_pid=$!
until grep -q ready "$T/cloud.env"; do sleep 0.2; done
. "$T/cloud.env"

B="$build/bin/tavrin-bridge"
"$build/bin/Tavrin" >"$T/app.out" 2>"$T/app.err" &
app_pid=$!
until "$B" get_auth_session >/dev/null 2>&1; do sleep 0.5; done
"$B" start_oauth '{"provider":"google"}' >"$T/sign-in.json"
curl -s --cacert "$TAVRIN_EXTRA_CA_FILE" "$(cat "$XDG_CACHE_HOME/tavrin/browser-url")" >"$T/sign-in-page.txt"
"$build/bin/Tavrin" "$(grep '^ai\.tavrin://' "$T/sign-in-page.txt")"
"$B" take_oauth_callback >/dev/null
state="$(jq -r .result "$T/sign-in.json")"
"$B" complete_oauth_sign_in "{\"state\":\"$state\",\"provider\":\"google\"}" >/dev/null || true
until "$B" get_auth_session 2>/dev/null | grep -q authenticated; do sleep 0.5; done

prompt="$(head -c 3072 /dev/zero | tr '\0' 'p')"
python3 -c 'print("{\"input\":{},\"filler\":[" + ",".join(["{}"] * 20000) + "]}")' >"$T/objects.json"
sample() {
  awk '/^VmRSS:/ {rss=$2} /^RssAnon:/ {anon=$2} /^Threads:/ {threads=$2} END {print rss "\t" anon "\t" threads}' \
    "/proc/$app_pid/status"
}
round() {
  for i in $(seq 1 40); do
    "$B" scheduled_create - >/dev/null <<EOF
{"input":{"title":"Round $1 task $i","prompt":"$prompt $1 $i","repeat":"daily","atMinutes":540,"timezone":"Europe/Paris","delivery":"new_chat","notify":false}}
EOF
    "$B" scheduled_list >/dev/null
  done
  for i in $(seq 1 10); do
    "$B" scheduled_create - <"$T/objects.json" >/dev/null || true
    "$B" list_workflows_detailed >/dev/null
  done
}

sleep "$settle"
start="$(sample)"
start_rss="${start%%$'\t'*}"
printf 'round\trss_kb\tanon_kb\tthreads\trss/start\n'
printf 'start\t%s\t1.00\n' "$start"
for r in $(seq 1 "$rounds"); do
  round "$r"
  busy="$(sample)"
  sleep "$settle"
  now="$(sample)"
  printf '%s busy\t%s\t%s\n' "$r" "$busy" "$(awk -v a="${busy%%$'\t'*}" -v b="$start_rss" 'BEGIN {printf "%.2f", a / b}')"
  printf '%s after\t%s\t%s\n' "$r" "$now" "$(awk -v a="${now%%$'\t'*}" -v b="$start_rss" 'BEGIN {printf "%.2f", a / b}')"
done
