#!/bin/bash
# The first sync between two tarnwick programs on loopback, from their start
# to identical trees, beside `rsync -a` and `rsync -a --fsync` copying the
# same data in the same run. Meant for a release build; not part of the tests.
#   scripts/e2e-bench.sh path/to/tarnwick [large|small ...]
#     large: 1 GiB in 1000 files; small: 20,000 files of 4 KiB (default both).
#     E2E_BENCH_ROUNDS rounds (default 3), each running the three in turn;
#     the medians and their ratios are printed.
#   scripts/e2e-bench.sh --make DIR large|small   writes a data set
#   scripts/e2e-bench.sh --sync path/to/tarnwick SRC DST
#     one first sync of SRC into DST (missing or empty), for timing from outside.
# rsync comes with `scripts/deps bench`.
set -euo pipefail

log() { echo "e2e-bench: $*" >&2; }
# shellcheck source=scripts/e2e-options.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e-options.sh"

# make_set DIR KIND: random data, 100 files or 200 files per directory.
make_set() {
  local dir=$1 kind=$2 d f
  mkdir -p "$dir"
  case $kind in
    large)
      for d in $(seq 0 9); do
        mkdir -p "$dir/d$d"
        for f in $(seq 0 99); do head -c 1073742 /dev/urandom >"$dir/d$d/f$f"; done
      done
      ;;
    small)
      # One read of the random source, cut into 4 KiB files.
      for d in $(seq 0 99); do
        mkdir -p "$dir/d$d"
        head -c $((200 * 4096)) /dev/urandom |
          split -b 4096 -a 3 -d - "$dir/d$d/f"
      done
      ;;
    *)
      log "unknown data set $kind"
      exit 2
      ;;
  esac
}

# What must match for a tree to count as synced: path, type and mode; for
# files also size and mtime (directory mtimes are not synced).
listing() {
  (cd "$1" && find . -path ./.tarnwick -prune -o -type d -printf '%P d %m\n' -o \
    -printf '%P %y %s %m %T@\n' | LC_ALL=C sort)
}

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
}

run_env() {
  local home=$1
  shift
  exec env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config" TWNOUPGRADE=1 "$@"
}

write_config() {
  local home=$1 own=$2 ownport=$3 peer=$4 peerport=$5 folder=$6
  rm -f "$home/cfg/setting.dat"
  cat >"$home/cfg/setting.xml" <<EOF
<configuration version="28">
  <folder id="bench" label="bench" path="$folder" type="sendreceive" rescanIntervalS="3600" fsWatcherEnabled="true" fsWatcherDelayS="10">
    <device id="$own"></device>
    <device id="$peer"></device>
  </folder>
  <device id="$own" name="self" compression="metadata"><address>dynamic</address></device>
  <device id="$peer" name="peer" compression="metadata"><address>tcp://127.0.0.1:$peerport</address></device>
  <gui enabled="false" tls="false"></gui>
  <options>
$(quiet_options "$ownport")
  </options>
</configuration>
EOF
}

# first_sync BIN SRC DST: both programs start with fresh homes; returns once
# DST matches SRC, printing the seconds from the start to that moment. The
# programs are stopped and SRC's marker directory removed afterwards.
first_sync() {
  local bin=$1 src=$2 dst=$3 root want
  root=$(mktemp -d "${TMPDIR:-/tmp}/tw-bench.XXXXXX")
  local pids=()
  # shellcheck disable=SC2317
  stop_all() {
    local p
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$root" "$src/.tarnwick"
  }
  trap 'stop_all; exit 1' INT TERM
  mkdir -p "$root/a" "$root/b" "$dst"
  local id_a id_b port_a port_b
  id_a=$(run_env "$root/a" "$bin" -generate="$root/a/cfg" 2>&1 | sed -n 's/.*Device ID: *\([A-Z0-9-]*\).*/\1/p' | head -n1)
  id_b=$(run_env "$root/b" "$bin" -generate="$root/b/cfg" 2>&1 | sed -n 's/.*Device ID: *\([A-Z0-9-]*\).*/\1/p' | head -n1)
  port_a=$(free_port)
  port_b=$(free_port)
  while [ "$port_b" = "$port_a" ]; do port_b=$(free_port); done
  write_config "$root/a" "$id_a" "$port_a" "$id_b" "$port_b" "$src"
  write_config "$root/b" "$id_b" "$port_b" "$id_a" "$port_a" "$dst"
  want=$(listing "$src")
  local t0 t1
  t0=$(date +%s.%N)
  run_env "$root/a" "$bin" -home="$root/a/cfg" -no-browser -no-restart >"$root/a/log" 2>&1 &
  pids+=($!)
  run_env "$root/b" "$bin" -home="$root/b/cfg" -no-browser -no-restart >"$root/b/log" 2>&1 &
  pids+=($!)
  local limit=$((SECONDS + ${E2E_BENCH_LIMIT_S:-1800}))
  until [ "$(listing "$dst")" = "$want" ]; do
    if [ "$SECONDS" -ge "$limit" ]; then
      log "no sync within the limit; last lines of B's log:"
      tail -n 20 "$root/b/log" >&2
      stop_all
      return 1
    fi
    sleep 0.2
  done
  t1=$(date +%s.%N)
  stop_all
  trap - INT TERM
  # The listing matched; the contents must too.
  diff -rq --exclude=.tarnwick "$src" "$dst" >&2 || {
    log "contents differ"
    return 1
  }
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f\n", b - a}'
}

timed() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f\n", b - a}'
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

case ${1:-} in
  --make)
    make_set "${2:?DIR}" "${3:?large|small}"
    exit 0
    ;;
  --sync)
    [ ! -e "${4:?DST}" ] || [ -z "$(ls -A "$4")" ] || {
      log "$4 is not empty"
      exit 2
    }
    first_sync "$(readlink -f "${2:?tarnwick}")" "$(readlink -f "${3:?SRC}")" "$(readlink -m "${4:?DST}")"
    exit
    ;;
esac

BIN=$(readlink -f "${1:?usage: e2e-bench.sh path/to/tarnwick [large|small ...]}")
shift
SETS=("$@")
[ ${#SETS[@]} -gt 0 ] || SETS=(large small)
ROUNDS=${E2E_BENCH_ROUNDS:-3}
command -v rsync >/dev/null || {
  log "rsync is missing (scripts/deps bench)"
  exit 1
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tw-bench-data.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

for set in "${SETS[@]}"; do
  src=$WORK/src-$set dst=$WORK/dst
  log "$set: writing the data"
  make_set "$src" "$set"
  sync
  tw=() rs=() rf=()
  for r in $(seq 1 "$ROUNDS"); do
    rm -rf "$dst" && sync
    tw+=("$(first_sync "$BIN" "$src" "$dst")")
    rm -rf "$dst" && sync
    rs+=("$(timed rsync -a --exclude=/.tarnwick "$src/" "$dst/")")
    rm -rf "$dst" && sync
    rf+=("$(timed rsync -a --fsync --exclude=/.tarnwick "$src/" "$dst/")")
    log "$set round $r: tarnwick ${tw[-1]} s, rsync -a ${rs[-1]} s, rsync -a --fsync ${rf[-1]} s"
  done
  rm -rf "$dst" "$src"
  mt=$(printf '%s\n' "${tw[@]}" | median)
  ms=$(printf '%s\n' "${rs[@]}" | median)
  mf=$(printf '%s\n' "${rf[@]}" | median)
  printf '%s: median of %d: tarnwick %.2f s, rsync -a %.2f s, rsync -a --fsync %.2f s; tarnwick/rsync %.2f, tarnwick/rsync-fsync %.2f\n' \
    "$set" "$ROUNDS" "$mt" "$ms" "$mf" "$(awk -v a="$mt" -v b="$ms" 'BEGIN {print a / b}')" \
    "$(awk -v a="$mt" -v b="$mf" 'BEGIN {print a / b}')"
done
