#!/usr/bin/env bash
# System calls per non-streamed chat completion at one connection, counted by strace around the release
# bench: each leg's row (direct, the floor relay, the gateway) runs twice, with TAVRIN_BENCH_ITERATIONS=$low
# and =$high, and the difference of the two counts over the extra requests leaves the set-up out. A relay's
# own calls are its row's less the direct row's (the client and the upstream are in both). The table gives
# the calls that change per request; the last lines the totals and the gateway's ratio to the floor.
#   bench/syscalls_per_request.sh [bench binary] [low] [high]
# Pin it to a few cores as the bench is (taskset -c 8-11 bench/syscalls_per_request.sh).
set -euo pipefail
bench="${1:-build-release/bin/bench_models_gateway}"
low="${2:-200}"
high="${3:-1200}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

count() {  # row iterations -> file of "syscall calls"
  TAVRIN_BENCH_ITERATIONS="$2" strace -f -c -o "$work/raw" "$bench" --benchmark_filter="^$1/.*threads:1\$" >/dev/null 2>&1
  awk '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { print $NF, $4 }' "$work/raw" >"$work/$1.$2"
}

legs=(BM_DirectNonStreamed BM_FloorNonStreamed BM_GatewayNonStreamed)
for leg in "${legs[@]}"; do
  count "$leg" "$low"
  count "$leg" "$high"
done

awk -v low="$low" -v high="$high" -v work="$work" '
  function load(leg, n, into,   file, line, parts) {
    file = work "/" leg "." n
    while ((getline line < file) > 0) { split(line, parts, " "); into[parts[1]] = parts[2]; names[parts[1]] = 1 }
    close(file)
  }
  BEGIN {
    split("BM_DirectNonStreamed BM_FloorNonStreamed BM_GatewayNonStreamed", legs, " ")
    for (i = 1; i <= 3; ++i) {
      delete a; delete b
      load(legs[i], low, a); load(legs[i], high, b)
      for (name in b) per[i, name] = (b[name] - a[name]) / (high - low)
      for (name in a) if (!((i, name) in per)) per[i, name] = -a[name] / (high - low)
    }
    printf "%-16s %8s %8s %8s %11s %11s\n", "syscall", "direct", "floor", "gateway", "floor own", "gateway own"
    for (name in names) {
      d = per[1, name]; f = per[2, name]; g = per[3, name]
      if (d < 0.05 && f < 0.05 && g < 0.05 && d > -0.05 && f > -0.05 && g > -0.05) continue
      printf "%-16s %8.2f %8.2f %8.2f %11.2f %11.2f\n", name, d, f, g, f - d, g - d
      td += d; tf += f; tg += g
    }
    printf "%-16s %8.2f %8.2f %8.2f %11.2f %11.2f\n", "total", td, tf, tg, tf - td, tg - td
    if (tf - td > 0) printf "gateway own calls x floor own: %.2f\n", (tg - td) / (tf - td)
  }'
