#!/usr/bin/env bash
# Many small files through a plain relay that paces each byte (build/paced_relay), BRIVO beside
# sz/rz on the same relay:
#
#   bench/many_files.sh BUILD_DIR
#
# Cases: 20 files of 1 KB at 38400 bps and 100 files of 1 KB at 115200 bps (BENCH_MANY picks
# "COUNT:BPS ..."). Each run gets a relay of its own, which holds both ptys open, so that what an
# end sends before the other has opened its pty waits there. The sender starts first and the
# receiver 0.1 s later, as on a cable (a sender throws away what waited before it started: an
# early request would cost the receiver's 3 s until it asks again), and the run is timed from the
# sender's start to its exit (rz lingers after the last file). Every file is compared with its
# source. Each figure is the median of BENCH_REPEAT runs (3).
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
take_build_dir "$@"
relay=$build/paced_relay
for tool in sz rz; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 2; }
done
repeat=${BENCH_REPEAT:-3}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

# One run: $1 program (brivo, sz-rz), $2 files, $3 bps. Prints the seconds, or "failed".
run_once() {
  local program=$1 count=$2 bps=$3 dir=$work/run.$RANDOM
  mkdir -p "$dir/send" "$dir/recv"
  for i in $(seq "$count"); do head -c 1024 /dev/urandom >"$dir/send/f$i.bin"; done
  "$relay" "$bps" >"$dir/paths" &
  local relay_pid=$!
  wait_until 200 has_lines "$dir/paths" 1
  local a b
  read -r a b <"$dir/paths"
  local receiver sender start
  if [ "$program" = brivo ]; then
    start=$(now)
    (cd "$dir/send" && BRIVO_COM3=$a exec "$brivo" "/B$bps" T f*.bin </dev/null >../send.log 2>&1) &
    sender=$!
    sleep 0.1
    (cd "$dir/recv" && BRIVO_COM3=$b exec "$brivo" "/B$bps" R </dev/null >../recv.log 2>&1) &
    receiver=$!
  else
    start=$(now)
    (cd "$dir/send" && exec sz -q f*.bin <"$a" >"$a" 2>../send.log) &
    sender=$!
    sleep 0.1
    (cd "$dir/recv" && exec rz -q <"$b" >"$b" 2>../recv.log) &
    receiver=$!
  fi
  local status=0
  wait "$sender" || status=$?
  local end
  end=$(now)
  sleep 0.5
  kill "$receiver" "$relay_pid" 2>/dev/null || true
  wait "$receiver" "$relay_pid" 2>/dev/null || true
  for i in $(seq "$count"); do
    cmp -s "$dir/send/f$i.bin" "$dir/recv/f$i.bin" || status=1
  done
  rm -rf "$dir"
  if [ "$status" -ne 0 ]; then echo failed; else calc "$end - $start"; fi
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : "failed") }'; }

echo "| Batch | Relay at | brivo T/R (median of $repeat) | sz/rz | Ratio |"
echo "|---|---|---|---|---|"
for c in ${BENCH_MANY:-20:38400 100:115200}; do
  count=${c%%:*}
  bps=${c##*:}
  brivo_runs=$(for _ in $(seq "$repeat"); do run_once brivo "$count" "$bps"; done)
  sz_runs=$(for _ in $(seq "$repeat"); do run_once sz-rz "$count" "$bps"; done)
  if echo "$brivo_runs $sz_runs" | grep -q failed; then
    echo "| $count x 1 KB | $bps | $(echo $brivo_runs) | $(echo $sz_runs) | failed |"
    continue
  fi
  tb=$(echo "$brivo_runs" | median)
  ts=$(echo "$sz_runs" | median)
  printf '| %s x 1 KB | %s | %.2f s | %.2f s | %.2f |\n' "$count" "$bps" "$tb" "$ts" "$(calc "$tb / $ts")"
done
