#!/usr/bin/env bash
# Every rate of the command line and the menu, through both drivers, windowed and in Overdrive,
# on each line kind: one small batch (a 300-byte file and an empty one) between two copies of
# brivo, the files compared and both statuses checked.
#
#   bench/rate_sweep.sh BUILD_DIR
#
# Lines: "cable" (build/brivo_cable --bps RATE, which paces the bytes at the rate), "pty" (a socat
# pty pair, paced only by the two ends) and "tcp" (tcp-listen: and tcp: on loopback). Both ends
# get /B<rate>. BENCH_RATES, BENCH_LINES pick; BENCH_JOBS runs go at once (40): the runs wait on
# their line far more than they compute. One line a run, then a count.
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
take_build_dir "$@"
command -v socat >/dev/null || { echo "bench: socat is missing" >&2; exit 2; }
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

# One run: $1 line, $2 rate, $3 driver (resident, builtin), $4 mode (windowed, overdrive).
run_once() {
  local line=$1 bps=$2 driver=$3 mode=$4
  local dir=$work/$line-$bps-$driver-$mode
  mkdir -p "$dir/send" "$dir/recv"
  head -c 300 /dev/urandom >"$dir/send/data.bin"
  : >"$dir/send/empty.txt"
  local fossil=0x1E
  [ "$driver" = builtin ] && fossil=none
  local switches=("/B$bps")
  [ "$mode" = overdrive ] && switches+=("/O")
  local a b helper=
  case "$line" in
    cable)
      "$cable" --bps "$bps" >"$dir/ends" 2>"$dir/cable.log" &
      helper=$!
      wait_until 500 has_lines "$dir/ends" 2
      a=$(sed -n 1p "$dir/ends")
      b=$(sed -n 2p "$dir/ends")
      ;;
    pty)
      socat -d -d pty,raw,echo=0 pty,raw,echo=0 2>"$dir/socat.log" &
      helper=$!
      wait_until 500 grep -q 'starting data transfer' "$dir/socat.log"
      a=$(grep -o '/dev/pts/[0-9]*' "$dir/socat.log" | sed -n 1p)
      b=$(grep -o '/dev/pts/[0-9]*' "$dir/socat.log" | sed -n 2p)
      ;;
    tcp)
      local port=$((20000 + RANDOM % 20000))
      a=tcp:127.0.0.1:$port
      b=tcp-listen:$port
      ;;
  esac
  local sender receiver status_s=0 status_r=0 start
  start=$(now)
  if [ "$line" = tcp ]; then
    (cd "$dir/recv" && BRIVO_FOSSIL=$fossil BRIVO_COM3=$b exec timeout 300 "$brivo" "${switches[@]}" R \
      </dev/null >../recv.log 2>&1) &
    receiver=$!
    wait_until 500 grep -q 'waits for its peer' "$dir/recv.log"
  fi
  (cd "$dir/send" && BRIVO_FOSSIL=$fossil BRIVO_COM3=$a exec timeout 300 "$brivo" "${switches[@]}" T \
    data.bin empty.txt </dev/null >../send.log 2>&1) &
  sender=$!
  if [ "$line" != tcp ]; then
    sleep 0.2
    (cd "$dir/recv" && BRIVO_FOSSIL=$fossil BRIVO_COM3=$b exec timeout 300 "$brivo" "${switches[@]}" R \
      </dev/null >../recv.log 2>&1) &
    receiver=$!
  fi
  wait "$sender" || status_s=$?
  wait "$receiver" || status_r=$?
  local seconds
  seconds=$(calc "$(now) - $start")
  [ -n "$helper" ] && { kill "$helper" 2>/dev/null || true; wait "$helper" 2>/dev/null || true; }
  local verdict=ok
  cmp -s "$dir/send/data.bin" "$dir/recv/data.bin" || verdict=differs
  [ -f "$dir/recv/empty.txt" ] && [ ! -s "$dir/recv/empty.txt" ] || verdict=differs
  [ "$status_s" -eq 0 ] && [ "$status_r" -eq 0 ] || verdict="status $status_s/$status_r"
  printf '%-5s %6s %-8s %-9s %-12s %6.1f s\n' "$line" "$bps" "$driver" "$mode" "$verdict" "$seconds"
}

jobs_at_once=${BENCH_JOBS:-40}
results=$work/results
for line in ${BENCH_LINES:-cable pty tcp}; do
  for bps in ${BENCH_RATES:-300 600 1200 2400 4800 9600 19200 38400 57600 115200}; do
    for driver in resident builtin; do
      for mode in windowed overdrive; do
        while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do sleep 0.2; done
        run_once "$line" "$bps" "$driver" "$mode" >>"$results" &
      done
    done
  done
done
wait
sort -k1,1 -k2,2n "$results"
echo "$(grep -c ' ok ' "$results") of $(wc -l <"$results") runs carried both files, both ends status 0"
