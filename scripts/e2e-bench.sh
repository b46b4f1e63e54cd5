#!/bin/bash
# The first sync between two tarnwick programs on loopback (watcher off,
# compression of metadata only), from their start to identical trees, beside
# `rsync -a` and `rsync -a --fsync` copying the same data in the same run.
# Meant for a release build; not part of the tests.
#   scripts/e2e-bench.sh path/to/tarnwick [large|small|many|DIR ...]
#     large: 1000 files of 1 MiB in 10 directories; small: 20,000 files of
#     4 KiB in 200 directories (default: these two); many: 200,000 files of
#     1 KiB in 2,000 directories; DIR: a copy of that directory's tree (its
#     .tarnwick left out), whose counts are printed first.
#     Both folders start with an ignore file that ignores nothing, so that
#     every file rsync copies moves (the default one leaves out names such as
#     *.tmp, *~ and *.td).
#     E2E_BENCH_ROUNDS rounds (default 3), each running the programs and the
#     two rsyncs in turn; the medians and their ratios are printed, with each
#     program's CPU seconds and peak resident memory at the moment of sync.
#     E2E_BENCH_BASE=path/to/other/tarnwick runs that one too in every round,
#     just before the first, as the baseline of the same run.
#     E2E_BENCH_FSYNC=0 leaves out `rsync -a --fsync` (some 13 minutes a
#     round for the 200,000 files).
#     E2E_BENCH_IDLE_S=N keeps the programs N seconds more after the sync and
#     prints their CPU seconds and resident memory across that idle time.
#   scripts/e2e-bench.sh --make DIR large|small|many   writes a data set
#   scripts/e2e-bench.sh --sync path/to/tarnwick SRC DST
#     one first sync of SRC into DST (missing or empty), for timing from
#     outside; SRC's .tarnwick is replaced, and removed afterwards.
# rsync comes with `scripts/deps bench`.
set -euo pipefail

log() { echo "e2e-bench: $*" >&2; }
# shellcheck source=scripts/e2e-options.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e-options.sh"

# make_set DIR KIND: random data, 100 files per directory.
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
    small | many)
      # One read of the random source per directory, cut into files.
      local dirs=200 size=4096
      [ "$kind" = small ] || dirs=2000 size=1024
      for d in $(seq 0 $((dirs - 1))); do
        mkdir -p "$dir/d$d"
        head -c $((100 * size)) /dev/urandom |
          split -b $size -a 3 -d - "$dir/d$d/f"
      done
      ;;
    *)
      [ -d "$kind" ] || {
        log "unknown data set $kind"
        exit 2
      }
      rsync -a --exclude=/.tarnwick "$kind/" "$dir/"
      (cd "$dir" && printf '%s: %d files, %d directories, %d links, %.1f MiB of file data\n' "$kind" \
        "$(find . -type f | wc -l)" "$(find . -mindepth 1 -type d | wc -l)" "$(find . -type l | wc -l)" \
        "$(find . -type f -printf '%s\n' | awk '{s += $1} END {print s / 1048576}')")
      ;;
  esac
}

# How many entries a tree holds, without a stat of each: a cheap first test
# while a large tree is still being written.
count() { find "$1" -path "$1/.tarnwick" -prune -o -print | wc -l; }

# What must match for a tree to count as synced: path, type and mode; for
# files also size and mtime, for links their target (directory and link
# mtimes are not synced).
listing() {
  (cd "$1" && find . -path ./.tarnwick -prune -o -type d -printf '%P d %m\n' -o \
    -type l -printf '%P l %l\n' -o -printf '%P %y %s %m %T@\n' | LC_ALL=C sort)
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
  <folder id="bench" label="bench" path="$folder" type="sendreceive" rescanIntervalS="3600" fsWatcherEnabled="false" fsWatcherDelayS="10">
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

# proc_stats PID: the process's CPU seconds so far, its peak and its current
# resident memory in MiB.
proc_stats() {
  local tick
  tick=$(getconf CLK_TCK)
  awk -v t="$tick" '{printf "%.1f ", ($14 + $15) / t}' "/proc/$1/stat"
  awk '/^VmHWM:/ {h = $2} /^VmRSS:/ {r = $2} END {printf "%.0f %.0f\n", h / 1024, r / 1024}' \
    "/proc/$1/status"
}

# since_start LOG T0 TEXT: seconds from T0 (date +%s.%N) to the first log
# line holding TEXT (the log's lines carry the time of day in microseconds).
since_start() {
  local hms
  hms=$(grep -m1 -F "$3" "$1" | awk '{print $2}')
  [ -n "$hms" ] || {
    echo "-"
    return
  }
  awk -v t0="$2" -v hms="$hms" -v off="$(date +%z)" 'BEGIN {
    split(hms, p, ":"); tod = p[1] * 3600 + p[2] * 60 + p[3]
    sign = substr(off, 1, 1) == "-" ? -1 : 1
    tz = sign * (substr(off, 2, 2) * 3600 + substr(off, 4, 2) * 60)
    d = tod - ((t0 + tz) % 86400); if (d < 0) d += 86400
    printf "%.2f", d }'
}

# first_sync BIN SRC DST: both programs start with fresh homes; returns once
# DST matches SRC, printing the seconds from the start to that moment, then
# for the sending program (A) and the receiving one (B) their CPU seconds and
# peak resident MiB at that moment, then the seconds from the start to B's
# "Ready to synchronize"; with E2E_BENCH_IDLE_S, the CPU seconds each used
# while idle that long after, and their largest and last resident MiB in
# that time. The programs are stopped and SRC's marker directory removed
# afterwards.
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
  mkdir -p "$src/.tarnwick" "$dst/.tarnwick"
  echo "# nothing ignored" | tee "$src/.tarnwick/ignoreList" >"$dst/.tarnwick/ignoreList"
  want=$(listing "$src")
  local entries t0 t1
  entries=$(count "$src")
  t0=$(date +%s.%N)
  run_env "$root/a" "$bin" -home="$root/a/cfg" -no-browser -no-restart -logflags=6 >"$root/a/log" 2>&1 &
  pids+=($!)
  run_env "$root/b" "$bin" -home="$root/b/cfg" -no-browser -no-restart -logflags=6 >"$root/b/log" 2>&1 &
  pids+=($!)
  local limit=$((SECONDS + ${E2E_BENCH_LIMIT_S:-1800}))
  until [ "$(count "$dst")" = "$entries" ] && [ "$(listing "$dst")" = "$want" ]; do
    if [ "$SECONDS" -ge "$limit" ]; then
      log "no sync within the limit; last lines of B's log:"
      tail -n 20 "$root/b/log" >&2
      stop_all
      return 1
    fi
    sleep 0.2
  done
  t1=$(date +%s.%N)
  local sa sb ready idle=""
  sa=$(proc_stats "${pids[0]}")
  sb=$(proc_stats "${pids[1]}")
  ready=$(since_start "$root/b/log" "$t0" "Ready to synchronize")
  if [ "${E2E_BENCH_IDLE_S:-0}" -gt 0 ]; then
    local end=$((SECONDS + E2E_BENCH_IDLE_S)) ma=0 mb=0 x
    while [ "$SECONDS" -lt "$end" ]; do
      sleep 5
      x=$(proc_stats "${pids[0]}" | awk '{print $3}')
      [ "$x" -le "$ma" ] || ma=$x
      x=$(proc_stats "${pids[1]}" | awk '{print $3}')
      [ "$x" -le "$mb" ] || mb=$x
    done
    idle=$(printf '%s %s\n%s %s\n' "$sa" "$(proc_stats "${pids[0]}")" "$sb" "$(proc_stats "${pids[1]}")" |
      awk -v ma="$ma" -v mb="$mb" '{c[NR] = $4 - $1; r[NR] = $6} END {
        printf " idle A %.1f s %d..%d MiB, B %.1f s %d..%d MiB", c[1], ma, r[1], c[2], mb, r[2] }')
  fi
  stop_all
  trap - INT TERM
  # The listing matched; the contents must too.
  diff -rq --no-dereference --exclude=.tarnwick "$src" "$dst" >&2 || {
    log "contents differ"
    return 1
  }
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}'
  echo " $sa $sb $ready$idle"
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
    make_set "${2:?DIR}" "${3:?large|small|many}"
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

BIN=$(readlink -f "${1:?usage: e2e-bench.sh path/to/tarnwick [large|small|many|DIR ...]}")
shift
SETS=("$@")
[ ${#SETS[@]} -gt 0 ] || SETS=(large small)
ROUNDS=${E2E_BENCH_ROUNDS:-3}
BASE=${E2E_BENCH_BASE:+$(readlink -f "$E2E_BENCH_BASE")}
command -v rsync >/dev/null || {
  log "rsync is missing (scripts/deps bench)"
  exit 1
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tw-bench-data.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# column K of the rows on standard input, its median
col() { awk -v k="$1" '{print $k}' | median; }

# ratio A B: A / B to two places, or - without a B (a time of 0: not run).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }

# report NAME ROWS...: the medians of one program's first_sync rows.
report() {
  local name=$1 m
  shift
  m=$(printf '%s\n' "$@" | col 1)
  printf '  %s %.2f s (/rsync %s, /rsync-fsync %s); CPU s A %s B %s; peak MiB A %s B %s; B ready %s s\n' \
    "$name" "$m" "$(ratio "$m" "$ms")" "$(ratio "$m" "$mf")" \
    "$(printf '%s\n' "$@" | col 2)" "$(printf '%s\n' "$@" | col 5)" \
    "$(printf '%s\n' "$@" | col 3)" "$(printf '%s\n' "$@" | col 6)" \
    "$(printf '%s\n' "$@" | col 8)"
}

for set in "${SETS[@]}"; do
  src=$WORK/src dst=$WORK/dst
  log "$set: writing the data"
  make_set "$src" "$set"
  sync
  tb=() tw=() rs=() rf=()
  for r in $(seq 1 "$ROUNDS"); do
    if [ -n "$BASE" ]; then
      rm -rf "$dst" && sync
      tb+=("$(first_sync "$BASE" "$src" "$dst")")
      log "$set round $r: baseline ${tb[-1]} (load $(cut -d' ' -f1 /proc/loadavg))"
    fi
    rm -rf "$dst" && sync
    tw+=("$(first_sync "$BIN" "$src" "$dst")")
    log "$set round $r: tarnwick ${tw[-1]} (load $(cut -d' ' -f1 /proc/loadavg))"
    rm -rf "$dst" && sync
    rs+=("$(timed rsync -a --exclude=/.tarnwick "$src/" "$dst/")")
    if [ "${E2E_BENCH_FSYNC:-1}" != 0 ]; then
      rm -rf "$dst" && sync
      rf+=("$(timed rsync -a --fsync --exclude=/.tarnwick "$src/" "$dst/")")
    else
      rf+=(0)
    fi
    log "$set round $r: rsync -a ${rs[-1]} s, rsync -a --fsync ${rf[-1]} s (load $(cut -d' ' -f1 /proc/loadavg))"
  done
  rm -rf "$dst" "$src"
  ms=$(printf '%s\n' "${rs[@]}" | median)
  mf=$(printf '%s\n' "${rf[@]}" | median)
  printf '%s: median of %d: rsync -a %.2f s, rsync -a --fsync %.2f s\n' "$set" "$ROUNDS" "$ms" "$mf"
  [ -z "$BASE" ] || report baseline "${tb[@]}"
  report tarnwick "${tw[@]}"
done
