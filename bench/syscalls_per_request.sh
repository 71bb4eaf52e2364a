#!/usr/bin/env bash
# System calls per non-streamed chat completion at one connection, counted around the release bench: each
# leg's row (direct, the floor relay, the floor relay that commits a usage row before each answer, the
# gateway) runs twice, with TAVRIN_BENCH_ITERATIONS=$low and =$high, and the difference of the two counts
# over the extra requests leaves the set-up out. A relay's own calls are its row's less the direct
# row's (the client and the upstream are in both). The gateway commits a usage row and waits for it before
# it answers, as the committing floor does: its calls are read beside both floors.
# The first table counts every thread's calls; the second counts them by thread name (the process's
# threads name themselves), which tells the calls of the gateway's own threads (its connection lanes and the
# database thread) from those of the bench's client and upstream on the shared runtime threads.
# The calls are counted by perf's system-call tracepoint when perf may record it, else by strace (or by
# strace when TAVRIN_SYSCALLS_BY=strace). strace stops each thread at every call, which slows the threads it
# watches: an upstream's pieces then come further apart, so that more reads find nothing yet and the threads
# that contend (a lane and the database thread) meet on their locks more often; its counts read higher than
# perf's, which leaves the threads running. The first line says which counted.
#   bench/syscalls_per_request.sh [bench binary] [low] [high]
# Pin it to a few cores as the bench is (taskset -c 8-11 bench/syscalls_per_request.sh).
set -euo pipefail
bench="${1:-build-release/bin/bench_models_gateway}"
low="${2:-200}"
high="${3:-1200}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

by="${TAVRIN_SYSCALLS_BY:-}"
if [[ -z "$by" ]]; then
  by=strace
  perf record -q -e raw_syscalls:sys_enter -o "$work/probe" true >/dev/null 2>&1 && by=perf
fi
echo "counted by $by"
# The system calls' names by number, for perf's tracepoint, which gives the number.
names="$work/names"
if [[ "$by" == perf ]]; then
  printf '#include <asm/unistd.h>\n' | cc -E -dM - 2>/dev/null |
    awk '$1 == "#define" && $2 ~ /^__NR_/ && $3 ~ /^[0-9]+$/ { print $3, substr($2, 6) }' >"$names"
fi

count() {  # row iterations -> file of "thread-name syscall calls"
  if [[ "$by" == perf ]]; then
    TAVRIN_BENCH_ITERATIONS="$2" perf record -q -e raw_syscalls:sys_enter -o "$work/raw" "$bench" \
      --benchmark_filter="^$1/.*threads:1\$" >/dev/null 2>&1
    # The thread's name is the one it had when it made the call; a thread that never named itself has the
    # program's, which the strace count calls "other".
    perf script -i "$work/raw" -F comm,trace 2>/dev/null | awk -v names="$names" -v program="$(basename "$bench" | cut -c1-15)" '
      BEGIN { while ((getline line < names) > 0) { split(line, p, " "); name[p[1]] = p[2] } }
      { for (i = 2; i <= NF; ++i) if ($i == "NR") break
        who = $1; for (j = 2; j < i; ++j) who = who "_" $j
        if (who == program) who = "other"
        call = ($(i + 1) in name) ? name[$(i + 1)] : "nr" $(i + 1); c[who " " call]++ }
      END { for (key in c) print key, c[key] }' >"$work/$1.$2"
    return
  fi
  TAVRIN_BENCH_ITERATIONS="$2" strace -f -qq -o "$work/raw" "$bench" --benchmark_filter="^$1/.*threads:1\$" >/dev/null 2>&1
  awk '
    /PR_SET_NAME/ { if (match($0, /"[^"]*"/)) name[$1] = substr($0, RSTART + 1, RLENGTH - 2) }
    $2 !~ /^</ { call = $2; sub(/\(.*/, "", call); n[$1 " " call]++ }
    END { for (key in n) { split(key, p, " "); who = (p[1] in name) ? name[p[1]] : "other"; c[who " " p[2]] += n[key] }
          for (key in c) print key, c[key] }' "$work/raw" >"$work/$1.$2"
}

legs=(BM_DirectNonStreamed BM_FloorNonStreamed BM_FloorCommitNonStreamed BM_GatewayNonStreamed)
for leg in "${legs[@]}"; do
  count "$leg" "$low"
  count "$leg" "$high"
done

awk -v low="$low" -v high="$high" -v work="$work" '
  function load(leg, n, by_call, by_thread,   file, line, p) {
    file = work "/" leg "." n
    while ((getline line < file) > 0) {
      split(line, p, " ")
      by_call[p[2]] += p[3]; by_thread[p[1]] += p[3]; calls[p[2]] = 1; threads[p[1]] = 1
    }
    close(file)
  }
  function small(x) { return x < 0.05 && x > -0.05 }
  BEGIN {
    split("BM_DirectNonStreamed BM_FloorNonStreamed BM_FloorCommitNonStreamed BM_GatewayNonStreamed", legs, " ")
    for (i = 1; i <= 4; ++i) {
      delete ac; delete at; delete bc; delete bt
      load(legs[i], low, ac, at); load(legs[i], high, bc, bt)
      for (k in calls) per_call[i, k] = (bc[k] - ac[k]) / (high - low)
      for (k in threads) per_thread[i, k] = (bt[k] - at[k]) / (high - low)
    }
    printf "%-18s %8s %8s %8s %8s %10s %10s %12s\n", "syscall", "direct", "floor", "commit", "gateway", "floor own",
           "commit own", "gateway own"
    for (k in calls) {
      d = per_call[1, k]; f = per_call[2, k]; c = per_call[3, k]; g = per_call[4, k]
      if (small(d) && small(f) && small(c) && small(g)) continue
      printf "%-18s %8.2f %8.2f %8.2f %8.2f %10.2f %10.2f %12.2f\n", k, d, f, c, g, f - d, c - d, g - d
      td += d; tf += f; tc += c; tg += g
    }
    printf "%-18s %8.2f %8.2f %8.2f %8.2f %10.2f %10.2f %12.2f\n", "all calls", td, tf, tc, tg, tf - td, tc - td, tg - td
    printf "\n%-18s %8s %8s %8s %8s %10s %10s %12s\n", "thread", "direct", "floor", "commit", "gateway", "floor own",
           "commit own", "gateway own"
    for (k in threads) {
      d = per_thread[1, k]; f = per_thread[2, k]; c = per_thread[3, k]; g = per_thread[4, k]
      if (small(d) && small(f) && small(c) && small(g)) continue
      printf "%-18s %8.2f %8.2f %8.2f %8.2f %10.2f %10.2f %12.2f\n", k, d, f, c, g, f - d, c - d, g - d
      if (k == "tavrin-lane" || k == "tavrin-sqlite") own += g - d
      # Those of the committing floor: its relaying threads and the database thread it commits on.
      if (k == "floor-relay" || k == "tavrin-sqlite") commit_own += c - d
    }
    ratio = 0
    if (tf - td > 0) ratio = (tg - td) / (tf - td)
    commit_ratio = 0
    if (tc - td > 0) commit_ratio = (tg - td) / (tc - td)
    printf "\ngateway own calls x floor own: %.2f\n", ratio
    printf "gateway own calls x commit floor own: %.2f\n", commit_ratio
    printf "commit floor own calls on its own threads (relay, database): %.2f\n", commit_own
    printf "gateway own calls on its own threads (lanes, database): %.2f\n", own
  }'
