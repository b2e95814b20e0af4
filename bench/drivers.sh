#!/usr/bin/env bash
# The built-in driver against the resident stand-in: a file of BENCH_KB kilobytes (1024) sent at
# BENCH_BPS (38400) over a paced pty pair (the cable with --bps), windowed and in Overdrive, with
# both ends on the built-in driver (BRIVO_FOSSIL=none) or both on the resident one; then the idle
# CPU of each driver on a silent line.
#
#   bench/drivers.sh BUILD_DIR
#
# For each transfer: seconds from the sender's start to its exit, the share of the line rate that
# the file's bytes took (a 128-byte block travels in a 133-byte frame, so 128/133 = 0.962 is the
# most a transfer can reach), and the CPU time of each end per megabyte. The four transfers run
# at once (BENCH_PARALLEL=0 runs them one after the other); each is checked with cmp, and one that
# fails or takes longer than BENCH_LIMIT seconds (1200) shows as failed. Idle: idle_bench waits
# BENCH_IDLE_TENTHS tenths of a second (300) in serial_receive with nothing arriving.
# BENCH_MODES ("windowed overdrive") and BENCH_DRIVERS ("resident builtin") choose the transfers;
# BENCH_RATE_SWITCH=0 runs both ends without /B, so each keeps the rate the cable gave its pty.
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
take_build_dir "$@"
idle=$build/idle_bench
for program in "$brivo" "$cable" "$idle" /usr/bin/time; do
  if [ ! -x "$program" ]; then
    echo "bench: $program is missing" >&2
    exit 2
  fi
done
kilobytes=${BENCH_KB:-1024}
bps=${BENCH_BPS:-38400}
parallel=${BENCH_PARALLEL:-1}
limit=${BENCH_LIMIT:-1200}
idle_tenths=${BENCH_IDLE_TENTHS:-300}
rate_switch=()
[ "${BENCH_RATE_SWITCH:-1}" = 1 ] && rate_switch=(/B"$bps")

work=$(mktemp -d "${TMPDIR:-/tmp}/brivo-drivers.XXXXXX")
children=()
cleanup() {
  for pid in "${children[@]}"; do
    kill "$pid" $(cat "/proc/$pid/task/$pid/children" 2>/dev/null) 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

has_two_lines() { [ "$(wc -l <"$1")" -ge 2 ]; }
cpu_of() { awk '{ print $1 + $2 }' "$1" 2>/dev/null | tail -n 1; }

# One transfer: driver ($1: builtin or resident), mode ($2: windowed or overdrive). Writes its
# result line "seconds cpu_seconds" (or "failed") to $work/$1-$2.result.
run_one() {
  local driver=$1 mode=$2 dir=$work/$1-$2 flag=() fossil=()
  [ "$mode" = overdrive ] && flag=(/O)
  [ "$driver" = builtin ] && fossil=(BRIVO_FOSSIL=none)
  mkdir -p "$dir/receive"
  "$cable" --bps "$bps" >"$dir/cable.txt" 2>&1 &
  local cable_pid=$!
  wait_until 500 has_two_lines "$dir/cable.txt"
  local a b
  a=$(sed -n 1p "$dir/cable.txt")
  b=$(sed -n 2p "$dir/cable.txt")
  local started finished
  started=$(now)
  (cd "$work/send" && exec env "${fossil[@]}" BRIVO_COM3="$a" /usr/bin/time -f "%U %S" \
    -o "$dir/send.cpu" "$brivo" "${rate_switch[@]}" "${flag[@]}" T bench.bin </dev/null >"$dir/send.log" 2>&1) &
  local sender=$!
  wait_until 1000 grep -q "Ready to send" "$dir/send.log" || true
  (cd "$dir/receive" && exec env "${fossil[@]}" BRIVO_COM3="$b" /usr/bin/time -f "%U %S" \
    -o "$dir/receive.cpu" "$brivo" "${rate_switch[@]}" R </dev/null >"$dir/receive.log" 2>&1) &
  local receiver=$!
  local deadline=$(($(date +%s) + limit)) status=0
  while kill -0 "$sender" 2>/dev/null && [ "$(date +%s)" -lt "$deadline" ]; do sleep 0.05; done
  finished=$(now)
  kill -0 "$sender" 2>/dev/null && status=124
  wait "$sender" || status=$?
  while kill -0 "$receiver" 2>/dev/null && [ "$(date +%s)" -lt "$deadline" ]; do sleep 0.05; done
  kill -0 "$receiver" 2>/dev/null && status=124
  wait "$receiver" || status=$?
  kill "$cable_pid" 2>/dev/null || true
  wait "$cable_pid" 2>/dev/null || true
  if [ "$status" = 0 ] && cmp -s "$work/send/bench.bin" "$dir/receive/bench.bin"; then
    echo "$(echo "$finished - $started" | bc) $(cpu_of "$dir/send.cpu") $(cpu_of "$dir/receive.cpu")" \
      >"$dir.result"
  else
    echo failed >"$dir.result"
  fi
}

mkdir "$work/send"
head -c $((kilobytes * 1024)) /dev/urandom >"$work/send/bench.bin"
echo "brivo drivers bench: $kilobytes KB at $bps bps over a paced pty pair, $(nproc) CPUs, build $build"
echo

cases=()
for mode in ${BENCH_MODES:-windowed overdrive}; do
  for driver in ${BENCH_DRIVERS:-resident builtin}; do cases+=("$driver $mode"); done
done
for c in "${cases[@]}"; do
  if [ "$parallel" = 1 ]; then
    run_one $c &
    children+=($!)
  else
    run_one $c
  fi
done
[ "$parallel" = 1 ] && wait "${children[@]}"
children=()

megabytes=$(echo "scale=6; $kilobytes / 1024" | bc)
line_bytes_per_second=$(echo "scale=6; $bps / 10" | bc)
printf '%-9s %-10s %9s %12s %14s %14s\n' driver mode seconds "line share" "sender CPU/MB" \
  "receiver CPU/MB"
declare -A share
for c in "${cases[@]}"; do
  set -- $c
  result=$(cat "$work/$1-$2.result")
  if [ "$result" = failed ]; then
    printf '%-9s %-10s %9s\n' "$1" "$2" failed
    continue
  fi
  set -- $1 $2 $result
  share[$1-$2]=$(echo "scale=4; $kilobytes * 1024 / $3 / $line_bytes_per_second" | bc)
  printf '%-9s %-10s %9.1f %12.3f %14.2f %14.2f\n' "$1" "$2" "$3" "${share[$1-$2]}" \
    "$(echo "scale=4; $4 / $megabytes" | bc)" "$(echo "scale=4; $5 / $megabytes" | bc)"
done
echo "(frame limit 128/133 = 0.962)"
for mode in windowed overdrive; do
  if [ -n "${share[builtin-$mode]:-}" ] && [ -n "${share[resident-$mode]:-}" ]; then
    printf '%s: built-in at %.1f%% of the resident path (target within 2%%)\n' "$mode" \
      "$(echo "scale=4; 100 * ${share[builtin-$mode]} / ${share[resident-$mode]}" | bc)"
  fi
done

echo
for driver in ${BENCH_DRIVERS:-resident builtin}; do
  fossil=()
  [ "$driver" = builtin ] && fossil=(BRIVO_FOSSIL=none)
  # A quiet standard input that stays open, so only the line could wake the machine.
  line=$(sleep $((idle_tenths / 10 + 5)) | env "${fossil[@]}" "$idle" "$idle_tenths" 0 | grep '^idle:' || true)
  printf 'idle, %-8s %s\n' "$driver:" "${line#idle: }"
done
