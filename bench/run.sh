#!/usr/bin/env bash
# BRIVO against lrzsz on the same lines: throughput, CPU and whether the file arrived.
#
#   bench/run.sh BUILD_DIR [TABLE.md]        (make bench runs it on build/, table in build/bench.md)
#
# Every case is a line of build/brivo_cable (rate, one-way delay, noise) with the same settings,
# and the same noise seed for the same run, for each program: BRIVO windowed, BRIVO in Overdrive,
# lrzsz's sx/rx (XMODEM with CRC) and sz/rz (ZMODEM). The unthrottled case joins the cable's two
# TCP ends (lrzsz through socat). Each run is timed from the sender's start to its exit (rz lingers
# after the last file, so its exit says nothing), the CPU time of both ends is taken by
# /usr/bin/time, and the received file is compared with the one sent. Each figure is the median of
# BENCH_REPEAT runs (3), shown with the spread of the runs. BRIVO's fixed pauses per batch (the
# first request, header, end of file and end of batch) are measured by sending an empty file on
# the same line, and taken out in the column after the share of the line rate.
#
# Runs go on BENCH_JOBS at a time (half the CPUs, at most 8): paced lines wait far more than they
# compute. A run that takes longer than BENCH_LIMIT seconds (2400) is stopped and counted as
# failed. BENCH_CASES picks cases by name (all by default, as listed below); BENCH_MEMORY_MB
# ("1 64") the files of the memory check that follows the table; BENCH_KEEP=1 keeps every run's
# consoles and cable summary, and BENCH_FROM=DIR makes the table again from such a kept run.
# BENCH_PROGRAMS picks programs (all four by default: brivo-windowed brivo-overdrive sx-rx sz-rz).
#
# Batches of many small files (the cases with a count) and an empty file alone (the fixed cost of
# a batch: first request, header, end of file, end of batch) make a second table, with the time
# per file, the ratio to sz/rz in the same run and the CPU time per 128-byte block of file; XMODEM
# sends one file, so sx/rx has no row there.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD_DIR [TABLE.md]" >&2
  exit 2
fi
build=$(realpath "$1")
table=${2:-$build/bench.md}
brivo=$build/brivo
cable=$build/brivo_cable
for program in "$brivo" "$cable"; do
  if [ ! -x "$program" ]; then
    echo "bench: $program is missing; build first" >&2
    exit 2
  fi
done
missing=()
for tool in sx rx sz rz socat perl; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[ -x /usr/bin/time ] || missing+=(/usr/bin/time)
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: missing ${missing[*]} (apt-get install lrzsz socat time perl)" >&2
  exit 2
fi
repeat=${BENCH_REPEAT:-3}
limit=${BENCH_LIMIT:-2400}
cpus=$(nproc 2>/dev/null || echo 2)
jobs_at_once=${BENCH_JOBS:-$(((cpus / 2) < 1 ? 1 : ((cpus / 2) > 8 ? 8 : cpus / 2)))}
memory_sizes=${BENCH_MEMORY_MB-1 64}

# name|bytes|bps (0: unthrottled, over TCP)|one-way delay in ms|noise options[|files in the batch]
all_cases=(
  "1m-115200-100ms|1048576|115200|100|"
  "100k-9600-100ms|102400|9600|100|"
  "100k-9600-noise1e3|102400|9600|0|--corrupt 1/1000"
  "100k-9600-noise1e4|102400|9600|0|--corrupt 1/10000"
  "100k-9600|102400|9600|0|"
  "1m-115200|1048576|115200|0|"
  "6m-tcp|6291456|0|0|"
  "20x1k-38400|1024|38400|0||20"
  "100x1k-115200|1024|115200|0||100"
  "100x1k-38400|1024|38400|0||100"
  "100x1k-tcp|1024|0|0||100"
  "1000x1k-tcp|1024|0|0||1000"
  "empty-38400|0|38400|0||1"
  "empty-115200|0|115200|0||1"
  "empty-tcp|0|0|0||1"
)
table_order=(100k-9600 100k-9600-100ms 1m-115200 1m-115200-100ms 6m-tcp 100k-9600-noise1e4
  100k-9600-noise1e3)
batch_order=(empty-38400 empty-115200 empty-tcp 20x1k-38400 100x1k-38400 100x1k-115200 100x1k-tcp
  1000x1k-tcp)
read -r -a programs <<<"${BENCH_PROGRAMS:-brivo-windowed brivo-overdrive sx-rx sz-rz}"

work=$(mktemp -d "${TMPDIR:-/tmp}/brivo-bench.XXXXXX")
cleanup() {
  local pids
  pids=$(jobs -p)
  # shellcheck disable=SC2086
  [ -n "$pids" ] && kill $pids 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -n "${BENCH_KEEP:-}" ]; then
    echo "bench: logs kept in $work/runs" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

# Whether process $1 or a child of it holds device $2 open.
holds_open() {
  local pid fd
  for pid in "$1" $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
    for fd in /proc/"$pid"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "$2" ] && return 0
    done
  done
  return 1
}

# The descendants of process $1, deepest first.
descendants() {
  local child
  for child in $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
    descendants "$child"
    echo "$child"
  done
}

# Ends process $1 and what it started, the programs first, so that /usr/bin/time above them
# still writes their CPU time, and waits for it.
stop() {
  local below
  below=$(descendants "$1")
  if [ -n "$below" ]; then
    # shellcheck disable=SC2086
    kill $below 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$1" 2>/dev/null || break
      sleep 0.02
    done
  fi
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Waits for $1 at most $2 seconds; leaves its status in $status (124: stopped).
wait_limited() {
  local deadline=$(($(date +%s) + $2))
  while kill -0 "$1" 2>/dev/null && [ "$(date +%s)" -lt "$deadline" ]; do
    sleep 0.02
  done
  status=0
  if kill -0 "$1" 2>/dev/null; then
    stop "$1"
    status=124
    return
  fi
  wait "$1" 2>/dev/null || status=$?
}

# The command line of one end of a program: $1 program, $2 side (send or receive), $3 the file
# or files.
end_command() {
  case "$1-$2" in
    brivo-windowed-send) echo "$brivo T $3" ;;
    brivo-overdrive-send) echo "$brivo /O T $3" ;;
    brivo-*-receive) echo "$brivo R" ;;
    sx-rx-send) echo "sx -q $3" ;;
    sx-rx-receive) echo "rx -c -q $3" ;;
    sz-rz-send) echo "sz -q $3" ;;
    sz-rz-receive) echo "rz -q" ;;
  esac
}

# Starts one end in directory $1 on cable end $2, its CPU time into $3; the rest is the command.
# Sets started_pid.
start_end() {
  local dir=$1 address=$2 cpu=$3
  shift 3
  # A script of its own, so that socat's EXEC gets one word.
  printf 'exec /usr/bin/time -f "%%U %%S" -o %q' "$cpu" >"$dir.sh"
  printf ' %q' "$@" >>"$dir.sh"
  if [ "$1" = "$brivo" ]; then
    (cd "$dir" && BRIVO_COM3=$address exec bash "$dir.sh" </dev/null >"$dir.log" 2>&1) &
  elif [ "${address#tcp:}" != "$address" ]; then
    (cd "$dir" && exec socat "TCP:${address#tcp:}" EXEC:"bash $dir.sh" >"$dir.log" 2>&1) &
  else
    (cd "$dir" && exec bash "$dir.sh" <"$address" >"$address" 2>"$dir.log") &
  fi
  started_pid=$!
}

# User and system seconds from a /usr/bin/time file (its last line), or "-".
cpu_of() {
  tail -n 1 "$1" 2>/dev/null | awk 'NF == 2 { print $1 + $2; found = 1 } END { if (!found) print "-" }'
}

# One transfer: case fields, program, run number, file name in $work/files (a directory there:
# the batch of its files). Writes one line "seconds cpu_send cpu_receive intact" (seconds "-"
# when it failed) to $work/results/NAME.
run_one() {
  local case_name=$1 bps=$2 delay=$3 noise=$4 program=$5 run=$6 file=$7 result=$8
  local dir=$work/runs/$result
  mkdir -p "$dir/send" "$dir/receive"
  local names=("$file")
  if [ -d "$work/files/$file" ]; then
    names=()
    for f in "$work/files/$file"/*; do names+=("${f##*/}"); done
    ln "$work/files/$file"/* "$dir/send/"
  else
    ln "$work/files/$file" "$dir/send/$file"
  fi
  local line=(--bps "$bps" --delay "$delay" --seed "$run")
  # shellcheck disable=SC2206
  [ -n "$noise" ] && line+=($noise)
  [ "$bps" = 0 ] && line+=(tcp-listen:0 tcp-listen:0)
  : >"$dir/ends"  # there before the cable starts, so that waiting for its lines can read it
  "$cable" "${line[@]}" >>"$dir/ends" 2>"$dir/cable.log" &
  local cable_pid=$!
  wait_until 500 has_lines "$dir/ends" 2 || true
  local end_a end_b
  end_a=$(sed -n 1p "$dir/ends")
  end_b=$(sed -n 2p "$dir/ends")
  # shellcheck disable=SC2046
  local started sender receiver finished send_status
  started=$(now)
  # shellcheck disable=SC2046
  start_end "$dir/send" "$end_a" "$dir/send.cpu" $(end_command "$program" send "${names[*]}")
  sender=$started_pid
  # The sender first: the receiver's first request would be lost on a line nobody listens to.
  if [ "$bps" = 0 ]; then
    wait_until 1000 connected_to "${end_a##*:}" || true
  else
    wait_until 1000 holds_open "$sender" "$end_a" || true
  fi
  # shellcheck disable=SC2046
  start_end "$dir/receive" "$end_b" "$dir/receive.cpu" $(end_command "$program" receive "$file")
  receiver=$started_pid
  local receive_status
  if [ "$program" = sx-rx ]; then
    # rx flushes its line as it ends, which may swallow its last ACK; sx then waits out its
    # retries of the end of file. The transfer is over when rx has the file and exits.
    wait_limited "$receiver" "$limit"
    receive_status=$status
    finished=$(now)
    wait_limited "$sender" 60
    send_status=0
  else
    wait_limited "$sender" "$limit"
    send_status=$status
    finished=$(now)
    wait_limited "$receiver" 10
    receive_status=$status
  fi
  stop "$cable_pid"
  local seconds=- intact=yes
  for f in "${names[@]}"; do
    if [ -d "$work/files/$file" ]; then
      cmp -s "$work/files/$file/$f" "$dir/receive/$f" || intact=no
    else
      cmp -s "$work/files/$file" "$dir/receive/$f" || intact=no
    fi
  done
  if [ "$intact" = yes ]; then
    [ "$send_status" = 0 ] && seconds=$(calc "$finished - $started")
  fi
  echo "$seconds $(cpu_of "$dir/send.cpu") $(cpu_of "$dir/receive.cpu")" \
    "$intact $send_status $receive_status" >"$work/results/$result"
  rm -rf "$dir/send" "$dir/receive"
}

# Runs the command in the background once fewer than BENCH_JOBS runs are going.
pooled() {
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do
    wait -n || true
  done
  "$@" &
}

field() { echo "$1" | cut -d'|' -f"$2"; }

selected=()
for c in "${all_cases[@]}"; do
  name=$(field "$c" 1)
  if [ -z "${BENCH_CASES:-}" ] || [[ " $BENCH_CASES " == *" $name "* ]]; then selected+=("$c"); fi
done

mkdir -p "$work/files" "$work/results" "$work/runs"
selected_runs=()
if [ -n "${BENCH_FROM:-}" ]; then
  # Only the table, from the results of an earlier run kept with BENCH_KEEP.
  cp -r "$BENCH_FROM/results/." "$work/results"
  memory_sizes=
else
  selected_runs=("${selected[@]}")
  : >"$work/files/empty.bin"
  for c in "${selected[@]}"; do
    size=$(field "$c" 2)
    count=$(field "$c" 6)
    if [ -n "$count" ] && [ "$size" = 0 ]; then
      :
    elif [ -n "$count" ]; then
      # A batch: files of their own, each with different bytes.
      set_dir=$work/files/${count}x$size
      if [ ! -d "$set_dir" ]; then
        mkdir -p "$set_dir"
        head -c $((count * size)) /dev/urandom | split -a 4 -d -b "$size" - "$set_dir/f"
        for f in "$set_dir"/f*; do mv "$f" "$f.bin"; done
      fi
    else
      [ -f "$work/files/$size.bin" ] || head -c "$size" /dev/urandom >"$work/files/$size.bin"
    fi
  done
  echo "bench: ${#selected[@]} cases, $repeat runs each, $jobs_at_once at a time on $cpus CPUs" >&2
fi
# The batches first: their longest runs are the longest of all.
ordered_runs=()
for c in "${selected_runs[@]}"; do [ -n "$(field "$c" 6)" ] && ordered_runs+=("$c"); done
for c in "${selected_runs[@]}"; do [ -z "$(field "$c" 6)" ] && ordered_runs+=("$c"); done
for c in "${ordered_runs[@]}"; do
  IFS='|' read -r name size bps delay noise count <<<"$c"
  for program in "${programs[@]}"; do
    files=$size.bin
    if [ -n "$count" ]; then
      [ "$program" = sx-rx ] && continue
      files=${count}x$size
      [ "$size" = 0 ] && files=empty.bin
    fi
    for run in $(seq "$repeat"); do
      pooled run_one "$name" "$bps" "$delay" "$noise" "$program" "$run" "$files" \
        "$name.$program.$run"
    done
    if [ -z "$count" ] && [ "${program#brivo}" != "$program" ]; then
      pooled run_one "$name" "$bps" "$delay" "$noise" "$program" 1 empty.bin "$name.$program.pause"
    fi
  done
done
wait

# The median of the numbers given, or "-".
median() {
  if [ $# -eq 0 ]; then
    echo -
    return
  fi
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

describe_size() { awk -v b="$1" 'BEGIN { if (b >= 1048576) printf "%g MB", b / 1048576;
  else printf "%g KB", b / 1024 }'; }

{
  header_done=
  for name in "${table_order[@]}"; do
    c=
    for s in "${selected[@]}"; do [ "$(field "$s" 1)" = "$name" ] && c=$s; done
    [ -z "$c" ] && continue
    if [ -z "$header_done" ]; then
      echo "| File | Line | Delay | Noise | Program, mode | Seconds (median, spread) | Share of line rate | Without fixed pauses (pauses) | CPU s/MB, send + receive | Intact |"
      echo "|---|---|---|---|---|---|---|---|---|---|"
      header_done=1
    fi
    IFS='|' read -r name size bps delay noise _ <<<"$c"
    megabytes=$(calc "$size / 1048576")
    line_seconds=$(calc "$size * 10 / ($bps > 0 ? $bps : 1)")
    for program in "${programs[@]}"; do
      times=() sends=() receives=() intact=0
      for run in $(seq "$repeat"); do
        [ -f "$work/results/$name.$program.$run" ] || continue
        read -r seconds send receive ok _ <"$work/results/$name.$program.$run"
        [ "$ok" = yes ] && intact=$((intact + 1))
        [ "$seconds" = - ] && continue
        times+=("$seconds")
        [ "$send" != - ] && sends+=("$(calc "$send / $megabytes")")
        [ "$receive" != - ] && receives+=("$(calc "$receive / $megabytes")")
      done
      m=$(median "${times[@]}")
      spread=-
      share=-
      clean=-
      if [ "$m" != - ]; then
        spread=$(printf '%s\n' "${times[@]}" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 }
          END { printf "%.1f-%.1f", lo, hi }')
        if [ "$bps" = 0 ]; then
          share=$(calc "$megabytes / $m" | awk '{ printf "%.2f MB/s", $1 }')
        else
          share=$(calc "$line_seconds / $m" | awk '{ printf "%.3f", $1 }')
        fi
        if [ -f "$work/results/$name.$program.pause" ] && [ "$bps" != 0 ]; then
          read -r pause _ <"$work/results/$name.$program.pause"
          [ "$pause" != - ] && clean=$(awk -v l="$line_seconds" -v m="$m" -v p="$pause" \
            'BEGIN { printf "%.3f (%.1f s)", l / (m - p), p }')
        fi
        m=$(printf '%.1f' "$m")
      fi
      cpu=$(printf '%s + %s' "$(median "${sends[@]}" | awk '{ printf $1 == "-" ? "-" : "%.3f", $1 }')" \
        "$(median "${receives[@]}" | awk '{ printf $1 == "-" ? "-" : "%.3f", $1 }')")
      rate=$([ "$bps" = 0 ] && echo "TCP, unthrottled" || echo "$bps bps")
      printf '| %s | %s | %s ms | %s | %s | %s (%s) | %s | %s | %s | %s/%s |\n' \
        "$(describe_size "$size")" "$rate" "$delay" "${noise:-none}" "$program" "$m" "$spread" \
        "$share" "$clean" "$cpu" "$intact" "$repeat"
    done
  done

  # The batches: time per file and against sz/rz, CPU per block of file.
  for name in "${batch_order[@]}"; do
    c=
    for s in "${selected[@]}"; do [ "$(field "$s" 1)" = "$name" ] && c=$s; done
    [ -z "$c" ] && continue
    if [ "$header_done" != batches ]; then
      [ -n "$header_done" ] && echo
      echo "| Batch | Line | Program, mode | Seconds (median, spread) | Per file | Against sz/rz | CPU ms a block, send + receive | Intact |"
      echo "|---|---|---|---|---|---|---|---|"
      header_done=batches
    fi
    IFS='|' read -r name size bps delay noise count <<<"$c"
    blocks=$((count * ((size + 127) / 128)))
    reference=-
    declare -A medians=()
    for program in "${programs[@]}"; do
      times=()
      for run in $(seq "$repeat"); do
        [ -f "$work/results/$name.$program.$run" ] || continue
        read -r seconds _ <"$work/results/$name.$program.$run"
        [ "$seconds" != - ] && times+=("$seconds")
      done
      medians[$program]=$(median "${times[@]}")
    done
    [ -n "${medians[sz-rz]:-}" ] && reference=${medians[sz-rz]}
    for program in "${programs[@]}"; do
      [ "$program" = sx-rx ] && continue
      times=() sends=() receives=() intact=0 runs=0
      for run in $(seq "$repeat"); do
        [ -f "$work/results/$name.$program.$run" ] || continue
        runs=$((runs + 1))
        read -r seconds send receive ok _ <"$work/results/$name.$program.$run"
        [ "$ok" = yes ] && intact=$((intact + 1))
        [ "$seconds" = - ] && continue
        times+=("$seconds")
        if [ "$blocks" -gt 0 ]; then
          [ "$send" != - ] && sends+=("$(calc "1000 * $send / $blocks")")
          [ "$receive" != - ] && receives+=("$(calc "1000 * $receive / $blocks")")
        fi
      done
      [ "$runs" = 0 ] && continue
      m=${medians[$program]}
      spread=- per_file=- against=-
      if [ "$m" != - ]; then
        spread=$(printf '%s\n' "${times[@]}" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 }
          END { printf "%.2f-%.2f", lo, hi }')
        per_file=$(awk -v m="$m" -v n="$count" 'BEGIN { printf "%.3f s", m / n }')
        [ "$reference" != - ] && against=$(awk -v m="$m" -v r="$reference" \
          'BEGIN { printf "%.2f", m / r }')
        m=$(printf '%.2f' "$m")
      fi
      if [ "$blocks" -gt 0 ]; then
        cpu=$(printf '%s + %s' "$(median "${sends[@]}" | awk '{ printf $1 == "-" ? "-" : "%.3f", $1 }')" \
          "$(median "${receives[@]}" | awk '{ printf $1 == "-" ? "-" : "%.3f", $1 }')")
      else
        cpu=-
      fi
      rate=$([ "$bps" = 0 ] && echo "TCP, unthrottled" || echo "$bps bps")
      what=$([ "$size" = 0 ] && echo "1 empty file" || echo "$count x $(describe_size "$size")")
      printf '| %s | %s | %s | %s (%s) | %s | %s | %s | %s/%s |\n' "$what" "$rate" "$program" \
        "$m" "$spread" "$per_file" "$against" "$cpu" "$intact" "$runs"
    done
    unset medians
  done
} >"$table"
cat "$table"

[ -z "$memory_sizes" ] && exit 0
echo
echo "memory: peak resident size of both BRIVO ends, Overdrive over the cable's TCP ends"
printf '%-8s %18s %18s\n' file "sender max RSS" "receiver max RSS"
for size in $memory_sizes; do
  head -c $((size * 1048576)) /dev/urandom >"$work/files/memory.bin"
  mkdir -p "$work/runs/memory/send" "$work/runs/memory/receive"
  ln "$work/files/memory.bin" "$work/runs/memory/send/memory.bin"
  "$cable" --bps 0 tcp-listen:0 tcp-listen:0 >"$work/runs/memory/ends" 2>/dev/null &
  cable_pid=$!
  wait_until 500 has_lines "$work/runs/memory/ends" 2 || true
  end_a=$(sed -n 1p "$work/runs/memory/ends")
  end_b=$(sed -n 2p "$work/runs/memory/ends")
  (cd "$work/runs/memory/send" && BRIVO_COM3=$end_a exec /usr/bin/time -f %M -o ../send.rss \
    "$brivo" /O T memory.bin </dev/null >/dev/null 2>&1) &
  sender=$!
  wait_until 1000 connected_to "${end_a##*:}" || true
  (cd "$work/runs/memory/receive" && BRIVO_COM3=$end_b exec /usr/bin/time -f %M -o ../receive.rss \
    "$brivo" R </dev/null >/dev/null 2>&1) &
  receiver=$!
  wait_limited "$sender" "$limit"
  wait_limited "$receiver" 10
  stop "$cable_pid"
  result="$(tail -n 1 "$work/runs/memory/send.rss" 2>/dev/null || echo -) KB"
  cmp -s "$work/files/memory.bin" "$work/runs/memory/receive/memory.bin" || result="$result (failed)"
  printf '%-8s %18s %18s\n' "$size MB" "$result" \
    "$(tail -n 1 "$work/runs/memory/receive.rss" 2>/dev/null || echo -) KB"
  rm -rf "$work/runs/memory" "$work/files/memory.bin"
done
echo
echo "table: $table"
