#!/usr/bin/env bash
# Manual bench: the desktop program's resident memory over many streamed chat completions, sent by the
# official OpenAI Node SDK through the routing gateway to a provider configured with upsert_provider (the
# end-to-end drive OpenAiSdkGateway.*, run from the release build). Prints the program before the SDK's
# first request ("start"), then one row per sample: requests so far (0: idle, before the first, after the
# drive's earlier bursts of 64 clients), VmRSS and RssAnon in kB, threads, and the heap's growth per request
# since the sample before; then the row after the program was left alone `settle` seconds (the heap is
# handed back once a burst has calmed down, looked at every 5 s) and its RSS over the idle row's and over
# the start's; last, the connections each round of the drive opened.
#
#   TAVRIN_PRESET=release TAVRIN_BUILD_DIR=$PWD/build-release scripts/build Tavrin tavrin_e2e_tests
#   bench/gateway_rss.sh [requests=10000] [sample_every=1000] [settle=12]
#
# The program inherits this environment, so allocator settings can be compared in one go, e.g.
#   MALLOC_ARENA_MAX=2 bench/gateway_rss.sh 10000
# TAVRIN_BUILD_DIR names another build folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVRIN_BUILD_DIR:-$root/build-release}"
requests="${1:-10000}"
every="${2:-1000}"
settle="${3:-12}"
tests="$build/bin/tavrin_e2e_tests"
[[ -x "$tests" ]] || { echo "no $tests: build tavrin_e2e_tests in the release folder first" >&2; exit 1; }

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
TAVRIN_SOURCE_DIR="$root" TAVRIN_BINARY_DIR="$build" TAVRIN_SDK_STREAMED_REQUESTS="$requests" \
  TAVRIN_SDK_SAMPLE_EVERY="$every" TAVRIN_SDK_SETTLE_S="$settle" "$tests" --gtest_filter='OpenAiSdkGateway.*' >"$log" 2>&1 ||
  { cat "$log" >&2; exit 1; }
grep '^\[sdk\] {' "$log" | sed 's/^\[sdk\] //' | jq -r '
  .samples as $s | .start as $start |
  "requests \(.requests) in \(.seconds) s",
  "after\trss_kb\tanon_kb\tthreads\tanon bytes/request since the sample before",
  (if $start then "start\t\($start.rss_kb)\t\($start.anon_kb)\t\($start.threads)\t-" else empty end),
  (range(0; $s | length) as $i | $s[$i] |
     "\(.after)\t\(.rss_kb)\t\(.anon_kb)\t\(.threads)\t" +
     (if $i == 0 then "-"
      else (((.anon_kb - $s[$i - 1].anon_kb) * 1024 / (.after - $s[$i - 1].after)) | floor | tostring) end)),
  (if .settled then
     "left alone \(.settled.after_seconds) s\t\(.settled.rss_kb)\t\(.settled.anon_kb)\t\(.settled.threads)\t" +
     "rss / idle \(.settled.rss_kb / $s[0].rss_kb * 100 | round / 100)" +
     (if $start then ", rss / start \(.settled.rss_kb / $start.rss_kb * 100 | round / 100)" else "" end)
   else empty end)'
# How many connections each round of the drive opened (a client that keeps its connection opens one).
grep '^\[sdk\] kept connections: ' "$log" | sed 's/^\[sdk\] //'
