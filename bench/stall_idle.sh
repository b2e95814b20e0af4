#!/usr/bin/env bash
# What waiting costs: a transfer under way between two copies of brivo on the cable, one end
# stopped (SIGSTOP) in the middle of a file, the other's CPU time measured while it waits for its
# peer through its timeouts; through both drivers, windowed and in Overdrive, each end stopped in
# turn. A waiting end sleeps between the ticks of its clock: the target is under 1% of one core.
#
#   bench/stall_idle.sh BUILD_DIR
#
# BENCH_SECONDS sets how long the waiting end is measured (8). One line a case, then a count of
# the cases that met the target; the status is 1 when any missed it.
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
take_build_dir "$@"
seconds=${BENCH_SECONDS:-8}
work=$(mktemp -d)
trap 'kill -CONT $(jobs -p) 2>/dev/null || true; kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
ticks=$(getconf CLK_TCK)

# The CPU time of process $1 so far, in clock ticks (user and system).
cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# One case: $1 driver (resident, builtin), $2 mode (windowed, overdrive), $3 the end stopped.
# Prints the waiting end's share of one core, in percent.
run_case() {
  local driver=$1 mode=$2 stopped=$3
  local dir=$work/$driver-$mode-$stopped
  mkdir -p "$dir/send" "$dir/recv"
  head -c 2000000 /dev/urandom >"$dir/send/data.bin"
  local fossil=0x1E switches=(/B115200)
  [ "$driver" = builtin ] && fossil=none
  [ "$mode" = overdrive ] && switches+=(/O)
  "$cable" --bps 115200 >"$dir/ends" 2>"$dir/cable.log" &
  local cable_pid=$!
  wait_until 500 has_lines "$dir/ends" 2
  local a b
  a=$(sed -n 1p "$dir/ends")
  b=$(sed -n 2p "$dir/ends")
  (cd "$dir/recv" && BRIVO_FOSSIL=$fossil BRIVO_COM3=$b exec "$brivo" "${switches[@]}" R \
    </dev/null >../recv.log 2>&1) &
  local receiver=$!
  (cd "$dir/send" && BRIVO_FOSSIL=$fossil BRIVO_COM3=$a exec "$brivo" "${switches[@]}" T data.bin \
    </dev/null >../send.log 2>&1) &
  local sender=$!
  # Well into the file: the receiver has shown block 50.
  if ! wait_until 3000 grep -aq 'block 50 ' "$dir/recv.log"; then
    kill "$sender" "$receiver" "$cable_pid" 2>/dev/null || true
    echo "no-transfer"
    return
  fi
  local stop=$sender wait=$receiver
  [ "$stopped" = receiver ] && { stop=$receiver; wait=$sender; }
  kill -STOP "$stop"
  sleep 0.5
  local before after
  before=$(cpu_ticks "$wait")
  sleep "$seconds"
  after=$(cpu_ticks "$wait" 2>/dev/null || echo "$before")
  kill -CONT "$stop"
  kill "$sender" "$receiver" "$cable_pid" 2>/dev/null || true
  wait "$sender" "$receiver" "$cable_pid" 2>/dev/null || true
  calc "100 * ($after - $before) / $ticks / $seconds"
}

cases=0
met=0
for driver in resident builtin; do
  for mode in windowed overdrive; do
    for stopped in sender receiver; do
      share=$(run_case "$driver" "$mode" "$stopped")
      waiting=receiver
      [ "$stopped" = receiver ] && waiting=sender
      verdict=ok
      if [ "$share" = no-transfer ]; then
        verdict="MISSED (the transfer never reached block 50)"
      elif awk "BEGIN { exit !($share < 1) }"; then met=$((met + 1)); else verdict=MISSED; fi
      cases=$((cases + 1))
      printf '%-8s %-9s %s stopped: the %s waits at %s%% of one core  %s\n' \
        "$driver" "$mode" "$stopped" "$waiting" "$share" "$verdict"
    done
  done
done
echo "$met of $cases cases under 1% of one core while waiting"
[ "$met" -eq "$cases" ]
