# Helpers the bench scripts share; sourced, not run.

now() { date +%s.%N; }
calc() { awk "BEGIN { print $* }"; }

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

# Whether file $1 has at least $2 lines yet (counted anew at each call, so it suits wait_until).
has_lines() {
  [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ]
}

# Whether a connection to loopback port $1 is established.
connected_to() {
  awk -v port=":$(printf '%04X' "$1")" '$4 == "01" && substr($3, length($3) - 4) == port {
    found = 1 } END { exit !found }' /proc/net/tcp
}

# The one argument of a bench script, its build directory: sets build, brivo and cable, or says
# how to call the script and exits with 2.
take_build_dir() {
  if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
  fi
  build=$(realpath "$1")
  brivo=$build/brivo
  cable=$build/brivo_cable
}
