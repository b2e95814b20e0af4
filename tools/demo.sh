#!/usr/bin/env bash
# A real batch transfer between two copies of brivo over a loopback TCP link.
#
#   tools/demo.sh build/brivo
#
# Makes a few files of different sizes and dates in demo-out/send, sends them with one wildcard
# from one copy to the other (the receiver listens on a free port, the sender connects), shows
# both consoles, then checks that every file arrived byte-identical and with its date. Exits
# non-zero on any mismatch; leaves nothing running.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BRIVO_BINARY" >&2
  exit 2
fi
brivo=$(realpath "$1")
if [ ! -x "$brivo" ]; then
  echo "demo: $1 is not an executable" >&2
  exit 2
fi

out=demo-out
rm -rf "$out"
mkdir -p "$out/send" "$out/receive" "$out/logs"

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

# A port nobody uses: bind port 0 and read back what the kernel chose.
free_port() {
  perl -MIO::Socket::INET -e \
    'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)->sockport'
}

# Whether something listens on the loopback port, without connecting: a test connection would be
# taken as the one peer the listening copy waits for.
listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v port=":$hex" '$4 == "0A" && index($2, port) { found = 1 } END { exit !found }' \
    /proc/net/tcp
}

# The files, with dates in the past (touch -d reads local time).
head -c 0 /dev/urandom >"$out/send/empty.dat"
head -c 300 /dev/urandom >"$out/send/short.dat"
head -c 102400 /dev/urandom >"$out/send/medium.dat"
head -c 1048576 /dev/urandom >"$out/send/large.dat"
touch -d '1987-08-24 11:47:24' "$out/send/empty.dat"
touch -d '1999-12-31 23:59:58' "$out/send/short.dat"
touch -d '2010-06-15 12:00:00' "$out/send/medium.dat"
touch -d '2024-02-29 08:30:10' "$out/send/large.dat"

port=$(free_port)
echo "== brivo R listening on 127.0.0.1:$port, brivo /O T '*.dat' connecting to it"

(cd "$out/receive" && BRIVO_COM3="tcp-listen:127.0.0.1:$port" exec "$brivo" R \
  </dev/null >../logs/receive.txt 2>&1) &
receiver=$!
children+=("$receiver")
for _ in $(seq 500); do
  listening "$port" && break
  kill -0 "$receiver" 2>/dev/null || break
  sleep 0.01
done

(cd "$out/send" && BRIVO_COM3="tcp:127.0.0.1:$port" exec "$brivo" /O T '*.dat' \
  </dev/null >../logs/send.txt 2>&1) &
sender=$!
children+=("$sender")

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

if [ "$failed" -ne 0 ]; then
  echo "== FAILED: the files in $out/receive do not match $out/send"
  exit 1
fi
echo "== PASSED: every file arrived byte-identical with its date, in $out/receive"
