#!/usr/bin/env bash
# A real batch transfer between two copies of brivo joined by the null-modem cable.
#
#   tools/demo.sh BUILD_DIR
#
# Makes a few files of different sizes and dates in demo-out/send and sends them with one wildcard
# from one copy to the other over build/brivo_cable at 38400 bps with a little noise (one byte in
# 20,000 spoiled each way, always the same bytes: the seed is fixed), so that a block or two is
# spoiled and sent again. Shows both consoles, then checks that every file arrived byte-identical
# and with its date, and prints the cable's summary beside the verdict. Takes about half a minute;
# exits non-zero on any mismatch; leaves nothing running.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(realpath "$1")
brivo=$build/brivo
cable=$build/brivo_cable
for program in "$brivo" "$cable"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; build first" >&2
    exit 2
  fi
done
bps=38400
noise=(--corrupt 1/20000 --seed 3)

out=demo-out
rm -rf "$out"
mkdir -p "$out/send" "$out/receive" "$out/logs"
out=$(realpath "$out")

children=()
cleanup() {
  for pid in "${children[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${children[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Whether process $1 holds device $2 open.
holds_open() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$2" ] && return 0
  done
  return 1
}

# The files, with dates in the past (touch -d reads local time).
head -c 0 /dev/urandom >"$out/send/empty.dat"
head -c 300 /dev/urandom >"$out/send/short.dat"
head -c 20000 /dev/urandom >"$out/send/medium.dat"
head -c 81920 /dev/urandom >"$out/send/large.dat"
touch -d '1987-08-24 11:47:24' "$out/send/empty.dat"
touch -d '1999-12-31 23:59:58' "$out/send/short.dat"
touch -d '2010-06-15 12:00:00' "$out/send/medium.dat"
touch -d '2024-02-29 08:30:10' "$out/send/large.dat"

"$cable" --bps "$bps" "${noise[@]}" --links "$out" >"$out/logs/cable-ends.txt" \
  2>"$out/logs/cable.txt" &
cable_pid=$!
children+=("$cable_pid")
for _ in $(seq 500); do
  [ "$(wc -l <"$out/logs/cable-ends.txt")" -ge 2 ] && break
  kill -0 "$cable_pid" 2>/dev/null || break
  sleep 0.01
done
end_a=$(sed -n 1p "$out/logs/cable-ends.txt")
end_b=$(sed -n 2p "$out/logs/cable-ends.txt")
if [ -z "$end_b" ]; then
  echo "demo: the cable did not start" >&2
  cat "$out/logs/cable.txt" >&2
  exit 1
fi
echo "== brivo_cable --bps $bps ${noise[*]}: $out/com-a -> $end_a, $out/com-b -> $end_b"
echo "== brivo T '*.dat' on com-a, brivo R on com-b"

# The sender first: the receiver's first request would be lost on a line nobody listens to yet.
(cd "$out/send" && BRIVO_COM3="$out/com-a" exec "$brivo" T '*.dat' \
  </dev/null >../logs/send.txt 2>&1) &
sender=$!
children+=("$sender")
for _ in $(seq 500); do
  holds_open "$sender" "$end_a" && break
  kill -0 "$sender" 2>/dev/null || break
  sleep 0.01
done
(cd "$out/receive" && BRIVO_COM3="$out/com-b" exec "$brivo" R \
  </dev/null >../logs/receive.txt 2>&1) &
receiver=$!
children+=("$receiver")

# Waits for one end with a limit (a transfer of these files takes seconds) and leaves its exit
# status in $status; 124 when it had to be stopped.
wait_for() {
  local pid=$1
  for _ in $(seq 1200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  status=0
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    status=124
    return
  fi
  wait "$pid" || status=$?
}
wait_for "$sender"
send_status=$status
wait_for "$receiver"
receive_status=$status
kill -TERM "$cable_pid" 2>/dev/null || true
wait "$cable_pid" 2>/dev/null || true

# A console with its carriage returns as line breaks. A run of block-by-block progress lines is
# shown by its first and last line.
show() {
  tr '\r' '\n' <"$2" | sed '/^[[:space:]]*$/d' | awk -v tag="[$1] " '
    function flush() {
      if (run > 1) print tag "  ... " (run - 1) " more progress lines ..."
      if (run > 1) print tag last
      run = 0
    }
    /^ *(Passing block|Got block|ACK block)/ {
      if (run == 0) print tag $0
      last = $0
      run++
      next
    }
    { flush(); print tag $0 }
    END { flush() }'
}
show send "$out/logs/send.txt"
show recv "$out/logs/receive.txt"
echo

failed=0
echo "== sender exit status $send_status, receiver exit status $receive_status"
[ "$send_status" = 0 ] || failed=1
[ "$receive_status" = 0 ] || failed=1
for sent in "$out"/send/*; do
  name=$(basename "$sent")
  got="$out/receive/$name"
  if [ ! -f "$got" ]; then
    echo "MISSING  $name"
    failed=1
    continue
  fi
  if ! cmp -s "$sent" "$got"; then
    echo "DIFFERS  $name"
    failed=1
    continue
  fi
  # Dates travel at two-second resolution.
  sent_time=$(stat -c %Y "$sent")
  got_time=$(stat -c %Y "$got")
  if [ "$got_time" -ne $((sent_time - sent_time % 2)) ]; then
    echo "DATE     $name: sent $(date -d "@$sent_time" '+%F %T'), got $(date -d "@$got_time" '+%F %T')"
    failed=1
    continue
  fi
  printf 'OK       %-11s %8d bytes  %s\n' "$name" "$(stat -c %s "$got")" \
    "$(date -d "@$got_time" '+%F %T')"
done

# The cable's own account of the line: what it carried and spoiled each way.
echo
sed 's/^brivo_cable: /   cable: /' "$out/logs/cable.txt"
if [ "$failed" -ne 0 ]; then
  echo "== FAILED: the files in $out/receive do not match $out/send"
  exit 1
fi
echo "== PASSED: every file arrived byte-identical with its date, in $out/receive"
