#!/usr/bin/env bash
# The per-block cost over TCP: CPU time a block of each end of BRIVO, windowed and in Overdrive,
# beside a bare program (bare_tcp) that sends the same frames and replies through sockets set up
# alike, all on the cable's two TCP ends, unthrottled.
#
#   bench/per_byte.sh BUILD_DIR
#
# BENCH_MB (6) megabytes a transfer, BENCH_REPEAT (3) runs of each; figures are medians. The
# bare pair replies to every frame against windowed BRIVO and to the last only against
# Overdrive, whose receiver answers only what goes wrong.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(realpath "$1")
for program in "$build/brivo" "$build/brivo_cable" "$build/bare_tcp" /usr/bin/time; do
  [ -x "$program" ] || { echo "bench: $program is missing" >&2; exit 2; }
done
megabytes=${BENCH_MB:-6}
repeat=${BENCH_REPEAT:-3}
blocks=$((megabytes * 8192))
work=$(mktemp -d "${TMPDIR:-/tmp}/brivo-per-byte.XXXXXX")
cable_pid=
cleanup() {
  [ -n "$cable_pid" ] && kill "$cable_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

start_cable() {
  : >"$work/ends"
  "$build/brivo_cable" --bps 0 tcp-listen:0 tcp-listen:0 >>"$work/ends" 2>/dev/null &
  cable_pid=$!
  wait_until 500 has_lines "$work/ends" 2
  end_a=$(sed -n 1p "$work/ends")
  end_b=$(sed -n 2p "$work/ends")
}
stop_cable() {
  kill "$cable_pid" 2>/dev/null || true
  wait "$cable_pid" 2>/dev/null || true
  cable_pid=
}
cpu_of() { awk 'NF == 2 { v = $1 + $2 } END { print v }' "$1"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One BRIVO transfer, $1 the mode's flag or "". Prints "send_us receive_us" a block.
brivo_run() {
  rm -rf "$work/send" "$work/receive"
  mkdir -p "$work/send" "$work/receive"
  ln "$work/file.bin" "$work/send/file.bin"
  start_cable
  # shellcheck disable=SC2086
  (cd "$work/send" && BRIVO_COM3=$end_a exec /usr/bin/time -f "%U %S" -o ../send.cpu \
    "$build/brivo" $1 T file.bin </dev/null >../send.log 2>&1) &
  local sender=$!
  wait_until 1000 connected_to "${end_a##*:}" || true
  (cd "$work/receive" && BRIVO_COM3=$end_b exec /usr/bin/time -f "%U %S" -o ../receive.cpu \
    "$build/brivo" R </dev/null >../receive.log 2>&1) &
  local receiver=$!
  wait "$sender" || true
  wait "$receiver" || true
  stop_cable
  cmp -s "$work/file.bin" "$work/receive/file.bin" || { echo "failed failed"; return; }
  awk -v s="$(cpu_of "$work/send.cpu")" -v r="$(cpu_of "$work/receive.cpu")" -v b="$blocks" \
    'BEGIN { printf "%.2f %.2f\n", 1e6 * s / b, 1e6 * r / b }'
}

# One bare transfer, $1 every or last. Prints "send_us receive_us" a block.
bare_run() {
  start_cable
  # The receiver first: the cable drops what is sent towards an end that nobody holds, and the
  # bare sender does not wait to be asked.
  timeout 120 "$build/bare_tcp" receive "${end_b#tcp:}" "$blocks" "$1" >"$work/bare-receive.txt" &
  local receiver=$!
  wait_until 1000 connected_to "${end_b##*:}" || true
  timeout 120 "$build/bare_tcp" send "${end_a#tcp:}" "$blocks" "$1" >"$work/bare-send.txt"
  wait "$receiver" || true
  stop_cable
  echo "$(awk '{ print $(NF - 3) }' "$work/bare-send.txt") $(awk '{ print $(NF - 3) }' "$work/bare-receive.txt")"
}

head -c $((blocks * 128)) /dev/urandom >"$work/file.bin"
echo "per-block cost over TCP: $megabytes MB ($blocks blocks), median of $repeat runs, $(nproc) CPUs"
printf '%-24s %14s %14s %10s %10s\n' program "send us/block" "recv us/block" "send x" "recv x"
for pair in "windowed| |every" "overdrive|/O|last"; do
  IFS='|' read -r mode flag replies <<<"$pair"
  bare_s=() bare_r=() brivo_s=() brivo_r=()
  for _ in $(seq "$repeat"); do
    read -r s r <<<"$(bare_run "$replies")"
    bare_s+=("$s") bare_r+=("$r")
    read -r s r <<<"$(brivo_run "${flag// /}")"
    brivo_s+=("$s") brivo_r+=("$r")
  done
  bs=$(median "${bare_s[@]}") br=$(median "${bare_r[@]}")
  s=$(median "${brivo_s[@]}") r=$(median "${brivo_r[@]}")
  printf '%-24s %14s %14s\n' "bare, replies $replies" "$bs" "$br"
  printf '%-24s %14s %14s %10s %10s\n' "brivo $mode" "$s" "$r" \
    "$(awk -v a="$s" -v b="$bs" 'BEGIN { printf "%.2f", a / b }')" \
    "$(awk -v a="$r" -v b="$br" 'BEGIN { printf "%.2f", a / b }')"
done
echo "(target: BRIVO within 1.5 times the bare program, both ends)"
