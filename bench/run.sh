#!/usr/bin/env bash
# Throughput and memory of brivo batch transfers, side by side with lrzsz's sz/rz in the same run.
#
#   bench/run.sh BUILD_DIR        (make bench runs it on build/)
#
# Throughput: a file of BENCH_MB megabytes (6) sent between two brivo copies over an unthrottled
# link, TCP loopback and the virtual cable, windowed and in Overdrive, and sent by sz to rz on the
# two pty slaves of the cable. Each figure is the median of BENCH_REPEAT runs (3), timed from the
# sender's start to the sender's exit (rz lingers after the last file, so its exit says nothing).
# Memory: the peak resident size of both brivo ends for files of BENCH_MEMORY_MB megabytes
# ("1 64"), sent over TCP in Overdrive; it must not grow with the file.
#
# Every run checks the received file with cmp; a run that fails or takes longer than
# BENCH_LIMIT seconds (600) is shown as such and left out of the median.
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
    echo "bench: $program is missing; build first" >&2
    exit 2
  fi
done
repeat=${BENCH_REPEAT:-3}
megabytes=${BENCH_MB:-6}
memory_sizes=${BENCH_MEMORY_MB:-1 64}
limit=${BENCH_LIMIT:-600}
have_time=0
[ -x /usr/bin/time ] && have_time=1
have_sz=0
command -v sz >/dev/null && command -v rz >/dev/null && have_sz=1

work=$(mktemp -d "${TMPDIR:-/tmp}/brivo-bench.XXXXXX")
children=()
cleanup() {
  for pid in "${children[@]}"; do
    stop "$pid"
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }

# Ends a child if it still runs, and what it started (/usr/bin/time does not pass a signal on),
# and waits for it.
stop() {
  local grandchildren
  grandchildren=$(cat "/proc/$1/task/$1/children" 2>/dev/null || true)
  kill "$1" $grandchildren 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Waits until the command succeeds, at most $1 hundredths of a second.
wait_until() {
  local n=$1
  shift
  for _ in $(seq "$n"); do
    "$@" && return 0
    sleep 0.01
  done
  return 1
}

free_port() {
  perl -MIO::Socket::INET -e \
    'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)->sockport'
}

# Listening on the loopback port, seen without connecting (the listener takes one peer only).
listening() {
  awk -v port=":$(printf '%04X' "$1")" '$4 == "0A" && index($2, port) { found = 1 }
    END { exit !found }' /proc/net/tcp
}

# Whether process $1 (or a child of it) holds device $2 open.
holds_open() {
  local pid
  for pid in "$1" $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
    for fd in /proc/"$pid"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "$2" ] && return 0
    done
  done
  return 1
}

has_two_lines() { [ "$(wc -l <"$1")" -ge 2 ]; }

# Starts the cable; sets cable_pid, end_a and end_b.
start_cable() {
  "$cable" >"$work/cable.txt" 2>&1 &
  cable_pid=$!
  children+=("$cable_pid")
  wait_until 500 has_two_lines "$work/cable.txt"
  end_a=$(sed -n 1p "$work/cable.txt")
  end_b=$(sed -n 2p "$work/cable.txt")
}

# Waits for $1 at most $limit seconds; leaves its status in $status (124: stopped).
wait_limited() {
  local deadline
  deadline=$(($(date +%s) + limit))
  while kill -0 "$1" 2>/dev/null && [ "$(date +%s)" -lt "$deadline" ]; do
    sleep 0.01
  done
  status=0
  if kill -0 "$1" 2>/dev/null; then
    stop "$1"
    status=124
    return
  fi
  wait "$1" || status=$?
}

# A program run under /usr/bin/time when it is there, for its peak resident size.
measured() {
  local rss_file=$1
  shift
  if [ "$have_time" = 1 ]; then
    exec /usr/bin/time -f %M -o "$rss_file" "$@"
  else
    exec "$@"
  fi
}

# One brivo transfer of $3 over link $1 (tcp or cable) in mode $2 (windowed or overdrive). Sets
# seconds (empty on failure), send_rss and receive_rss (kilobytes, or "-").
brivo_run() {
  local link=$1 mode=$2 file=$3 flag=() sender receiver started
  [ "$mode" = overdrive ] && flag=(/O)
  rm -rf "$work/receive" "$work"/*.rss
  mkdir "$work/receive"
  seconds=
  if [ "$link" = cable ]; then
    start_cable
    # The sender first: the receiver's first request is lost on a line nobody listens to.
    started=$(now)
    (cd "$work/send" && export BRIVO_COM3=$end_a && measured "$work/send.rss" "$brivo" "${flag[@]}" T \
      "$file" </dev/null >"$work/send.log" 2>&1) &
    sender=$!
    wait_until 1000 grep -q "Ready to send" "$work/send.log" || true
    (cd "$work/receive" && export BRIVO_COM3=$end_b && measured "$work/receive.rss" "$brivo" R \
      </dev/null >"$work/receive.log" 2>&1) &
    receiver=$!
  else
    local port
    port=$(free_port)
    (cd "$work/receive" && export BRIVO_COM3=tcp-listen:127.0.0.1:$port && measured "$work/receive.rss" \
      "$brivo" R </dev/null >"$work/receive.log" 2>&1) &
    receiver=$!
    wait_until 1000 listening "$port" || true
    started=$(now)
    (cd "$work/send" && export BRIVO_COM3=tcp:127.0.0.1:$port && measured "$work/send.rss" "$brivo" \
      "${flag[@]}" T "$file" </dev/null >"$work/send.log" 2>&1) &
    sender=$!
  fi
  children+=("$sender" "$receiver")
  wait_limited "$sender"
  local send_status=$status finished
  finished=$(now)
  wait_limited "$receiver"
  local receive_status=$status
  [ "$link" = cable ] && stop "$cable_pid"
  # The figure is the last line; before it /usr/bin/time notes a status other than 0.
  send_rss=$(tail -n 1 "$work/send.rss" 2>/dev/null || echo -)
  receive_rss=$(tail -n 1 "$work/receive.rss" 2>/dev/null || echo -)
  if [ "$send_status" = 0 ] && [ "$receive_status" = 0 ] &&
    cmp -s "$work/send/$file" "$work/receive/$file"; then
    seconds=$(elapsed "$started" "$finished")
  fi
}

# One ZMODEM transfer of $1 by sz to rz on the two ends of the cable. Sets seconds.
sz_run() {
  local file=$1 sender receiver started finished
  rm -rf "$work/receive"
  mkdir "$work/receive"
  seconds=
  start_cable
  started=$(now)
  (cd "$work/send" && exec sz -q "$file" <"$end_a" >"$end_a" 2>/dev/null) &
  sender=$!
  wait_until 1000 holds_open "$sender" "$end_a" || true
  (cd "$work/receive" && exec rz -q <"$end_b" >"$end_b" 2>/dev/null) &
  receiver=$!
  children+=("$sender" "$receiver")
  wait_limited "$sender"
  local send_status=$status
  finished=$(now)
  stop "$receiver"
  stop "$cable_pid"
  if [ "$send_status" = 0 ] && cmp -s "$work/send/$file" "$work/receive/$file"; then
    seconds=$(elapsed "$started" "$finished")
  fi
}

median() {
  if [ $# -eq 0 ]; then
    echo -
    return
  fi
  printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"
}

mkdir "$work/send"
head -c $((megabytes * 1048576)) /dev/urandom >"$work/send/bench.bin"

echo "brivo bench: $megabytes MB, median of $repeat runs, $(nproc) CPUs, build $build"
echo
printf '%-6s %-14s %-10s %10s %8s  %s\n' link program mode seconds MB/s "runs (s)"
row() {
  local link=$1 program=$2 mode=$3
  shift 3
  local times=() runs=()
  for _ in $(seq "$repeat"); do
    if [ "$program" = brivo ]; then
      brivo_run "$link" "$mode" bench.bin
    else
      sz_run bench.bin
    fi
    if [ -n "$seconds" ]; then
      times+=("$seconds")
      runs+=("$(printf '%.2f' "$seconds")")
    else
      runs+=(failed)
    fi
  done
  local m rate=-
  m=$(median "${times[@]}")
  [ "$m" != - ] && rate=$(echo "scale=2; $megabytes / $m" | bc) && m=$(printf '%.2f' "$m")
  printf '%-6s %-14s %-10s %10s %8s  %s\n' "$link" "$program" "$mode" "$m" "$rate" "${runs[*]}"
}
row tcp brivo windowed
row tcp brivo overdrive
row cable brivo windowed
row cable brivo overdrive
if [ "$have_sz" = 1 ]; then
  row cable sz/rz zmodem
else
  echo "cable  sz/rz          (lrzsz not installed)"
fi

echo
if [ "$have_time" = 0 ]; then
  echo "memory: /usr/bin/time is not installed"
  exit 0
fi
printf '%-8s %18s %18s\n' file "sender max RSS" "receiver max RSS"
for size in $memory_sizes; do
  head -c $((size * 1048576)) /dev/urandom >"$work/send/memory.bin"
  brivo_run tcp overdrive memory.bin
  result="${send_rss} KB"
  [ -z "$seconds" ] && result="${send_rss} KB (failed)"
  printf '%-8s %18s %18s\n' "$size MB" "$result" "${receive_rss} KB"
  rm -f "$work/send/memory.bin"
done
