#!/usr/bin/env bash
# brivo T beside lrzsz's sb (128-byte blocks) and sb -k (1024-byte blocks), each into lrzsz's rb,
# on the same lines: the cable at 115200 bps, and a socat pty pair (no rate of its own).
#
#   bench/ymodem.sh BUILD_DIR
#
# The batch is five files of 0, 1, 128, 129 and 300,000 bytes. A run is timed from the sender's
# start to rb's exit, which comes once rb has the end of the batch: sb waits on after it for an
# ACK that rb's closing pty swallows, so its own exit says nothing. brivo's own exit is shown
# too (on the cable, which follows rb's going with a loss of carrier, it comes with rb's). Every
# file is compared with its source; each figure is the median of BENCH_REPEAT runs (3). On the
# socat pair brivo keeps a serial line's time, while lrzsz writes as fast as the pty takes bytes:
# "socat" gives brivo /B115200, "socat-4m" sets both ptys to 4,000,000 bps (stty) and gives brivo
# no /B, so that it keeps the ptys' own speed. BENCH_LINES picks lines (cable socat socat-4m).
set -euo pipefail

# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"
take_build_dir "$@"
for tool in sb rb socat bc; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 2; }
done
repeat=${BENCH_REPEAT:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/brivo-ymodem.XXXXXX")
line_pid=
cleanup() {
  [ -n "$line_pid" ] && kill "$line_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

files=("an empty file named in full.dat" "a single byte of data.bin" "exactly one block long.bin"
  "one block and one byte.bin" "three hundred thousand bytes.bin")
sizes=(0 1 128 129 300000)
mkdir -p "$work/files"
for i in "${!files[@]}"; do head -c "${sizes[$i]}" /dev/urandom >"$work/files/${files[$i]}"; done

# Starts the line $1 (cable or socat); sets end_a, end_b and line_pid.
start_line() {
  : >"$work/ends"
  if [ "$1" = cable ]; then
    "$cable" --bps 115200 --follow-carrier >"$work/ends" 2>/dev/null &
    line_pid=$!
    wait_until 500 has_lines "$work/ends" 2 || true
    end_a=$(sed -n 1p "$work/ends")
    end_b=$(sed -n 2p "$work/ends")
  else
    rm -f "$work/pty-a" "$work/pty-b"
    socat PTY,link="$work/pty-a",raw,echo=0 PTY,link="$work/pty-b",raw,echo=0 2>/dev/null &
    line_pid=$!
    wait_until 500 test -e "$work/pty-b" || true
    end_a=$(readlink -f "$work/pty-a")
    end_b=$(readlink -f "$work/pty-b")
    if [ "$1" = socat-4m ]; then
      stty -F "$end_a" 4000000
      stty -F "$end_b" 4000000
    fi
  fi
}

# One run of sender $2 on line $1: prints "seconds_to_rb_exit seconds_to_sender_exit intact".
run_one() {
  local line=$1 sender=$2
  rm -rf "$work/send" "$work/receive"
  mkdir -p "$work/send" "$work/receive"
  cp "$work/files/"* "$work/send/"
  start_line "$line"
  local started rb_pid sender_pid rb_done sender_done=-
  started=$(now)
  case $sender in
    brivo)
      local rate=/B115200
      [ "$line" = socat-4m ] && rate=/B
      (cd "$work/send" && BRIVO_COM3=$end_a exec "$brivo" "$rate" T "${files[@]}" \
        </dev/null >"$work/sender.log" 2>&1) &
      ;;
    sb) (cd "$work/send" && exec sb "${files[@]}" <"$end_a" >"$end_a" 2>"$work/sender.log") & ;;
    sb-k) (cd "$work/send" && exec sb -k "${files[@]}" <"$end_a" >"$end_a" 2>"$work/sender.log") & ;;
  esac
  sender_pid=$!
  sleep 0.2
  (cd "$work/receive" && exec rb <"$end_b" >"$end_b" 2>"$work/rb.log") &
  rb_pid=$!
  wait "$rb_pid" || true
  rb_done=$(calc "$(now) - $started")
  for _ in $(seq 150); do
    kill -0 "$sender_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$sender_pid" 2>/dev/null; then
    kill "$sender_pid" 2>/dev/null || true
  else
    sender_done=$(calc "$(now) - $started")
  fi
  wait "$sender_pid" 2>/dev/null || true
  kill "$line_pid" 2>/dev/null || true
  wait "$line_pid" 2>/dev/null || true
  line_pid=
  local intact=yes
  for f in "${files[@]}"; do cmp -s "$work/files/$f" "$work/receive/$f" || intact=no; done
  echo "$rb_done $sender_done $intact"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "| Line | Sender | To rb's exit, s (median; runs) | Sender's own exit, s | Intact |"
echo "|---|---|---|---|---|"
for line in ${BENCH_LINES:-cable socat socat-4m}; do
  for sender in brivo sb sb-k; do
    times=() exits=() intact=0
    for _ in $(seq "$repeat"); do
      read -r t e ok < <(run_one "$line" "$sender")
      times+=("$t")
      exits+=("$e")
      [ "$ok" = yes ] && intact=$((intact + 1))
    done
    case $line in
      cable) what="cable, 115200 bps" ;;
      socat) what="socat pty pair (brivo /B115200)" ;;
      *) what="socat pty pair at 4,000,000 bps (stty; brivo /B)" ;;
    esac
    printf '| %s | %s | %.2f; %s | %s | %d/%d |\n' "$what" "$sender" "$(median "${times[@]}")" \
      "${times[*]}" "${exits[*]}" "$intact" "$repeat"
  done
done
