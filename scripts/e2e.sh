#!/bin/bash
# Two tarnwick programs on loopback, each with its own home and configured
# only through its configuration file, keep one folder tree identical; then
# they share secret folders the way the browser application makes them,
# introduced by a fake tracker on loopback.
#   scripts/e2e.sh path/to/tarnwick path/to/tw_faketracker
# Every wait polls with a limit of its own; a wait that runs out prints the
# difference of the two trees and the tails of both logs, and fails.
set -euo pipefail

USAGE="usage: e2e.sh path/to/tarnwick path/to/tw_faketracker"
BIN=$(readlink -f "${1:?$USAGE}")
TRACKER=$(readlink -f "${2:?$USAGE}")
GUI_JS=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/e2e-gui.js
FOLDER_ID=e2efold
# A second folder whose copy on B has no watcher and rescans hourly, so that
# an edit made on B stays unscanned while A's changes arrive.
UNWATCHED_ID=e2eunwatched
# The ThreadSanitizer run sets TW_TIME_SCALE (a whole number) to the factor
# by which it slows the programs down; every limit stretches by as much.
TIME_SCALE=${TW_TIME_SCALE:-1}
[[ $TIME_SCALE =~ ^[1-9][0-9]*$ ]] || TIME_SCALE=1
scaled() { echo $(($1 * TIME_SCALE)); }
WAIT_S=${E2E_WAIT_S:-$(scaled 60)}

log() { echo "e2e: $*"; }
# shellcheck source=scripts/e2e-options.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e-options.sh"

# Where the machine allows an unprivileged network namespace, the run goes on
# in one that holds only loopback (E2E_NETNS=0 keeps the machine's network).
if [ "${E2E_NETNS:-1}" != 0 ]; then
  enter_loopback_netns "$0" "$@" || true
fi
if [ -n "${E2E_IN_NETNS:-}" ]; then
  log "running in a network namespace with only loopback"
else
  log "running in the machine's network, on loopback"
fi

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/tw-e2e.XXXXXX")
PIDS=()

cleanup() {
  local rc=$?
  # Each program leads a process group of its own, so that a monitor's
  # child goes with it.
  for pid in "${PIDS[@]}"; do
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "${E2E_KEEP:-}" ]; then echo "e2e: kept $ROOT"; else rm -rf "$ROOT"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

A=$ROOT/a B=$ROOT/b
FA=$ROOT/fa FB=$ROOT/fb
UA=$ROOT/ua UB=$ROOT/ub
mkdir -p "$A" "$B" "$FA" "$FB" "$UA" "$UB"

# A free loopback port: bind to port 0 and read what the kernel picked.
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
PORT_A=$(free_port)
PORT_B=$(free_port)
while [ "$PORT_B" = "$PORT_A" ]; do PORT_B=$(free_port); done
GUI_A=$(free_port)
while [ "$GUI_A" = "$PORT_A" ] || [ "$GUI_A" = "$PORT_B" ]; do GUI_A=$(free_port); done
GUI_B=$(free_port)
while [ "$GUI_B" = "$PORT_A" ] || [ "$GUI_B" = "$PORT_B" ] || [ "$GUI_B" = "$GUI_A" ]; do
  GUI_B=$(free_port)
done

# Runs the program with the home as HOME and a minimal environment. The
# sanitizers' settings go through: without them a ThreadSanitizer build
# would report what the suppressions explain and go on after a real race.
run_env() {
  local home=$1
  shift
  exec env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    TWNOUPGRADE=1 ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
    TSAN_OPTIONS="${TSAN_OPTIONS:-}" "$@"
}

device_id() {
  local home=$1 out
  out=$(run_env "$home" "$BIN" -generate="$home/cfg" 2>&1)
  sed -n 's/.*Device ID: *\([A-Z0-9-]*\).*/\1/p' <<<"$out" | head -n1
}
ID_A=$(device_id "$A")
ID_B=$(device_id "$B")
[ -n "$ID_A" ] && [ -n "$ID_B" ] || {
  log "no device ID from -generate"
  exit 1
}
log "A=$ID_A:$PORT_A B=$ID_B:$PORT_B"

# The tracker that introduces devices holding one folder secret: the tests'
# fake, on loopback, knowing both devices. It serves until its standard
# input ends: this script holds the pipe's other end.
mkfifo "$ROOT/tracker.in"
setsid "$TRACKER" "$ID_A" "$ID_B" <"$ROOT/tracker.in" >"$ROOT/tracker.out" 2>&1 &
PIDS+=("$!")
exec 5>"$ROOT/tracker.in"
tracker_up() { [ -s "$ROOT/tracker.out" ]; }
end=$((SECONDS + WAIT_S))
until tracker_up; do
  [ "$SECONDS" -lt "$end" ] || {
    log "no tracker: $(cat "$ROOT/tracker.out")"
    exit 1
  }
  sleep 0.2
done
TRACKER_URL=$(head -n1 "$ROOT/tracker.out")
[[ $TRACKER_URL == http://127.0.0.1:*/announce ]] || {
  log "tracker answered $TRACKER_URL"
  exit 1
}

# setting.xml (version 28) replaces the generated setting.dat. The browser
# application is served on loopback, without a password.
write_config() {
  local home=$1 own=$2 ownport=$3 peer=$4 peerport=$5 folder=$6 extra=$7 versioning=$8
  local unwatched=$9 unwatchedScans=${10} guiport=${11}
  rm -f "$home/cfg/setting.dat"
  cat >"$home/cfg/setting.xml" <<EOF
<configuration version="28">
  <folder id="$FOLDER_ID" label="e2e" path="$folder" type="sendreceive" rescanIntervalS="10" fsWatcherEnabled="true" fsWatcherDelayS="1" ignorePerms="false" autoNormalize="true">
    <device id="$own"></device>
    <device id="$peer"></device>
    $versioning
    <maxConflicts>-1</maxConflicts>
  </folder>
  <folder id="$UNWATCHED_ID" label="unwatched" path="$unwatched" type="sendreceive" $unwatchedScans ignorePerms="false">
    <device id="$own"></device>
    <device id="$peer"></device>
    <maxConflicts>-1</maxConflicts>
  </folder>
  <device id="$own" name="self" compression="metadata" introducer="false">
    <address>dynamic</address>
  </device>
  <device id="$peer" name="peer" compression="metadata" introducer="false">
    <address>tcp://127.0.0.1:$peerport</address>
  </device>
  <gui enabled="true" tls="false"><address>127.0.0.1:$guiport</address></gui>
  <options>
$(quiet_options "$ownport")
    <trackerURL>$TRACKER_URL</trackerURL>
    $extra
  </options>
</configuration>
EOF
}
write_config "$A" "$ID_A" "$PORT_A" "$ID_B" "$PORT_B" "$FA" "" "" \
  "$UA" 'rescanIntervalS="10" fsWatcherEnabled="true" fsWatcherDelayS="1"' "$GUI_A"
write_config "$B" "$ID_B" "$PORT_B" "$ID_A" "$PORT_A" "$FB" \
  "<maxRecvKbps>8192</maxRecvKbps><limitBandwidthInLan>true</limitBandwidthInLan>" \
  '<versioning type="simple"><param key="keep" val="5"></param></versioning>' \
  "$UB" 'rescanIntervalS="3600" fsWatcherEnabled="false"' "$GUI_B"

PID_A="" PID_B=""
start_a() {
  run_env "$A" setsid "$BIN" -home="$A/cfg" -no-browser >>"$A/log" 2>&1 &
  PID_A=$!
  PIDS+=("$PID_A")
}
start_b() {
  run_env "$B" setsid env TWTRACE=model "$BIN" -home="$B/cfg" -no-browser -no-restart \
    >>"$B/log" 2>&1 &
  PID_B=$!
  PIDS+=("$PID_B")
}

# One line per entry: path, type and what must match.
tree_state() {
  local dir=$1
  (
    cd "$dir"
    # One pass of find and one of sha256sum, not a few programs per entry:
    # the trees hold thousands of files.
    declare -A sum
    local line y m s t l p
    while IFS= read -r -d '' line; do sum[${line:66}]=${line:0:64}; done < <(
      find . -mindepth 1 -path ./.tarnwick -prune -o -type f -exec sha256sum -z {} +)
    find . -mindepth 1 -path ./.tarnwick -prune -o -printf '%y\001%m\001%s\001%T@\001%l\001%p\0' |
      LC_ALL=C sort -z -t $'\001' -k6 |
      while IFS=$'\001' read -r -d '' y m s t l p; do
        case $y in
          l) printf '%s link %s\n' "$p" "$l" ;;
          d) printf '%s dir %s\n' "$p" "$m" ;;
          *) printf '%s file %s %s %s %s\n' "$p" "$s" "${sum[$p]:-}" "$m" "$t" ;;
        esac
      done
  ) 2>/dev/null # an entry removed while listing just differs this round
}

report_failure() {
  log "FAILED: $*"
  diff <(tree_state "$FA") <(tree_state "$FB") || true
  for s in A B; do
    local d=$ROOT/${s,,}
    echo "---- last 100 lines of $s's log ----"
    tail -n 100 "$d/log" 2>/dev/null || true
  done
  exit 1
}

# wait_for WHAT LIMIT_S COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local what=$1 limit=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || report_failure "waiting for $what"
    sleep 0.5
  done
}
trees_equal() { [ "$(tree_state "$FA")" = "$(tree_state "$FB")" ]; }
in_log() { grep -qF -- "$2" "$1/log"; }
# The log lines after line MARK. A reader that stops early would end the
# writer with SIGPIPE and, under pipefail, turn a match into a failure, so
# every filter below reads to the end.
log_since() { tail -n +"$(($2 + 1))" "$1/log"; }
# has_since DIR MARK TEXT: a line after MARK holds TEXT.
has_since() { log_since "$1" "$2" | grep -F -- "$3" >/dev/null; }
# requested_since DIR MARK REGEX: a block request after MARK names REGEX.
requested_since() { log_since "$1" "$2" | grep -F "REQ(out)" | grep -E -- "$3" >/dev/null; }
converge() { wait_for "$1 to converge" "$WAIT_S" trees_equal; }

# Step 1: the initial tree.
mkdir -p "$FA/one/two/three" "$FA/empty dir" "$FA/dir"
: >"$FA/empty"
printf x >"$FA/one byte"
head -c 131072 /dev/urandom >"$FA/one/b131072"
head -c 131073 /dev/urandom >"$FA/one/two/b131073"
head -c 3145728 /dev/urandom >"$FA/one/two/three/big1"
head -c 2097152 /dev/urandom >"$FA/dir/big2"
printf 'blanks\n' >"$FA/name with blanks"
printf 'nfc\n' >"$FA/$(printf 'K\xc3\xa4se \xc3\xa9t\xc3\xa9')"
printf '#!/bin/sh\n' >"$FA/run.sh"
chmod 0755 "$FA/run.sh"
ln -s "one/b131072" "$FA/link-to-file"
ln -s "one/two" "$FA/link-to-dir"

start_a
start_b
wait_for "setting.dat on A" "$WAIT_S" test -f "$A/cfg/setting.dat"
wait_for "setting.dat on B" "$WAIT_S" test -f "$B/cfg/setting.dat"
[ -f "$A/cfg/setting.xml" ] && [ -f "$B/cfg/setting.xml" ] || report_failure "setting.xml gone"
wait_for "A connected" "$WAIT_S" in_log "$A" "Established secure connection to $ID_B"
wait_for "B connected" "$WAIT_S" in_log "$B" "Established secure connection to $ID_A"
printf 'from b\n' >"$FB/only-on-b"
converge "initial tree"
log "step 1: initial tree converged ($(tree_state "$FB" | wc -l) entries)"

# Step 2: changes on A converge.
sha() { sha256sum <"$1" | cut -d' ' -f1; }
archive_holds() {
  local want=$1 f
  while IFS= read -r -d '' f; do
    [ "$(sha "$f")" = "$want" ] && return 0
  done < <(find "$FB/.tarnwick/Archive" -type f -print0 2>/dev/null)
  return 1
}
B_MARK=$(wc -l <"$B/log")
old_appended=$(sha "$FA/name with blanks")
old_deleted=$(sha "$FA/one/b131072")
printf 'more\n' >>"$FA/name with blanks"
chmod 0755 "$FA/one/two/b131073"
rm "$FA/one/b131072"
rm -r "$FA/one/two/three/"
mkdir -p "$FA/one/moved"
converge "edits"
mv "$FA/dir/big2" "$FA/one/moved/big2-renamed"
mv "$FA/empty dir" "$FA/renamed dir"
rm "$FA/empty"
mkdir "$FA/empty"
converge "renames"
# A's watcher holds a removal longer than an addition, so B learns the new
# name first and copies the blocks from the old file it still has: no block
# travels, though it is no rename shortcut (step 3 shows that one).
if requested_since "$B" "$B_MARK" "big2"; then
  report_failure "B requested the renamed file's blocks"
fi
archive_holds "$old_appended" || report_failure "appended file's old content not archived"
archive_holds "$old_deleted" || report_failure "deleted file's old content not archived"
log "step 2: changes converged"

# A child of this shell that has ended stays a zombie until waited for.
exited() { ! grep -qs '^State:[[:space:]]*[^Z]' "/proc/$1/status"; }

# stop PID NAME: SIGTERM, then the program must exit with 0 within 30 s.
stop_program() {
  local pid=$1 name=$2 rc=0
  kill -TERM "$pid"
  wait_for "$name to exit" "$(scaled 30)" exited "$pid"
  wait "$pid" || rc=$?
  [ "$rc" = 0 ] || report_failure "$name exited with $rc"
}

# Step 3: a rename that reaches B in one index exchange. With both stopped,
# a multi-MiB file is renamed on A; once A's first scan after its start has
# indexed the new name and the old one's deletion, B starts, sees both at
# once and moves its own copy instead of pulling it.
stop_program "$PID_B" B
stop_program "$PID_A" A
mv "$FA/one/moved/big2-renamed" "$FA/big2-back"
A_MARK=$(wc -l <"$A/log")
B_MARK=$(wc -l <"$B/log")
start_a
a_scanned() { has_since "$A" "$A_MARK" "Completed initial scan of sendreceive folder \"e2e\" ($FOLDER_ID)"; }
wait_for "A's first scan after the rename" "$WAIT_S" a_scanned
start_b
converge "the rename while B was stopped"
has_since "$B" "$B_MARK" "taking rename shortcut one/moved/big2-renamed -> big2-back" ||
  report_failure "no rename shortcut in B's log"
if requested_since "$B" "$B_MARK" "big2-(renamed|back)"; then
  report_failure "B requested the blocks of the file renamed while it was stopped"
fi
log "step 3: rename shortcut taken"


# Step 4: a conflict. B's edit is the later one and wins; A's content is kept
# in exactly one conflict copy named for B.
printf 'original\n' >"$FA/conflict.txt"
converge "the file to conflict on"
stop_program "$PID_B" B
printf 'edit on a\n' >"$FA/conflict.txt"
sleep 2
printf 'edit on b, later\n' >"$FB/conflict.txt"
touch -d "@$(($(date +%s) + 30))" "$FB/conflict.txt"
start_b
conflict_copies() { find "$1" -maxdepth 1 -name 'conflict.sync-conflict-*' | wc -l; }
converged_conflict() {
  trees_equal && [ "$(conflict_copies "$FA")" = 1 ] &&
    [ "$(cat "$FA/conflict.txt")" = "edit on b, later" ]
}
wait_for "the conflict to resolve" "$WAIT_S" converged_conflict
copy=$(find "$FA" -maxdepth 1 -name 'conflict.sync-conflict-*')
[[ "$(basename "$copy")" =~ ^conflict\.sync-conflict-[0-9]{8}-[0-9]{6}-${ID_B:0:7}\.txt$ ]] ||
  report_failure "conflict copy named $(basename "$copy")"
[ "$(cat "$copy")" = "edit on a" ] || report_failure "conflict copy holds $(cat "$copy")"
log "step 4: conflict resolved as $(basename "$copy")"

# Step 5: B is killed in the middle of receiving and started again; it
# resumes from its database, and no temporary file is left.
temp_files() { find "$1" -path "$1/.tarnwick/Archive" -prune -o -name '*.tmp' -print; }
has_temp() { [ -n "$(temp_files "$FB")" ]; }
head -c $((64 << 20)) /dev/urandom >"$FA/big64"
t0=$SECONDS
wait_for "a temporary file on B" "$WAIT_S" has_temp
sleep 1
kill -KILL "$PID_B"
wait "$PID_B" || true
B_MARK=$(wc -l <"$B/log")
start_b
wait_for "the 64 MiB file after B's restart" "$(scaled 180)" trees_equal
log "step 5: 64 MiB converged after killing B, $((SECONDS - t0)) s from writing it"
[ "$(sha "$FA/big64")" = "$(sha "$FB/big64")" ] || report_failure "big64 differs"
[ -z "$(temp_files "$FB")" ] || report_failure "temporary files left on B: $(temp_files "$FB")"
if has_since "$B" "$B_MARK" "Reinitializing"; then
  report_failure "B reinitialized after the kill"
fi

# Step 6: A's child (not its monitor) is killed while sending; the monitor
# starts it again and the trees converge.
child_of() {
  local f
  for f in /proc/[0-9]*/status; do
    if grep -qs "^PPid:[[:space:]]*$1\$" "$f"; then
      f=${f#/proc/}
      echo "${f%/status}"
      return
    fi
  done
}
head -c $((64 << 20)) /dev/urandom >"$FA/big64-second"
t0=$SECONDS
wait_for "a temporary file on B" "$WAIT_S" has_temp
sleep 1
A_MARK=$(wc -l <"$A/log")
old_child=$(child_of "$PID_A")
[ -n "$old_child" ] || report_failure "A's monitor has no child"
kill -KILL "$old_child"
new_child() { local c; c=$(child_of "$PID_A"); [ -n "$c" ] && [ "$c" != "$old_child" ]; }
wait_for "A's monitor to start a new child" "$WAIT_S" new_child
a_noted_exit() { has_since "$A" "$A_MARK" "tarnwick exited:"; }
wait_for "A's log to note the exit" "$WAIT_S" a_noted_exit
wait_for "the second 64 MiB file after A's restart" "$(scaled 180)" trees_equal
log "step 6: 64 MiB converged after killing A's child, $((SECONDS - t0)) s from writing it"

# Step 7: A changes only the time of a file that B has edited (same size)
# and not yet scanned. B must not give its edit A's time and call it in
# sync: it scans it instead, and once the two versions are settled both
# sides hold the same file while B's edit is still on B (in place or as a
# conflict copy).
EDIT="B'S EDITED TEXT!!"
printf 'the original text' >"$UA/doc"
doc_time() { stat -c %.9Y "$1/doc" 2>/dev/null; }
doc_on_b() { cmp -s "$UA/doc" "$UB/doc" && [ "$(doc_time "$UA")" = "$(doc_time "$UB")" ]; }
wait_for "doc on B" "$WAIT_S" doc_on_b
printf '%s' "$EDIT" >"$UB/doc"
touch -d "@$(($(date +%s) + 5))" "$UA/doc"
edit_kept_and_agreed() {
  local f
  cmp -s "$UA/doc" "$UB/doc" || return 1
  for f in "$UB/doc" "$UB"/doc.sync-conflict-*; do
    [ -f "$f" ] && [ "$(cat "$f")" = "$EDIT" ] && return 0
  done
  return 1
}
wait_for "B's unscanned edit to be kept and doc agreed on" "$WAIT_S" edit_kept_and_agreed
log "step 7: B's unscanned edit kept; doc holds \"$(cat "$UB/doc")\" on both"

# Step 8: the browser application's own path, through the requests its
# pages make (e2e-gui.js drives the application's own modules). A adds a
# folder as the "Add Folder" dialog does: a new secret, its read-write text
# the folder ID. B joins it with that key through the "Join Folder" dialog;
# the tracker introduces the two for the folder. Files cross both ways. B
# pauses the folder, both append to one file, B's edit is the later one, B
# resumes: both end on one record, each sees the other complete, and no
# record is refused for its signature. Then B joins a second folder with its
# read-only key: it takes A's files, across a pause and resume, and gives
# none of its own.
# Each call is bounded: a request that never gets its answer fails the step.
gui() {
  local port=$1
  shift
  timeout "$(scaled 30)" node "$GUI_JS" "http://127.0.0.1:$port/" "$@"
}
same_tree() { [ "$(tree_state "$1")" = "$(tree_state "$2")" ]; }
# agreement FILE FOLDER-ON-A FOLDER-ON-B: the file's local version on A and
# on B, and the completion each shows of the other.
agreement() {
  local file=$1 fa=$2 fb=$3
  echo "$(gui "$GUI_A" get db/file folder="$fa" file="$file" .local.version 2>/dev/null)" \
    "$(gui "$GUI_B" get db/file folder="$fb" file="$file" .local.version 2>/dev/null)" \
    "$(gui "$GUI_A" get db/completion folder="$fa" device="$ID_B" .completion 2>/dev/null)" \
    "$(gui "$GUI_B" get db/completion folder="$fb" device="$ID_A" .completion 2>/dev/null)"
}
# Both hold one version, and each shows the other complete.
agreed() {
  local got v
  got=$(agreement "$@") || return 1
  read -r -a v <<<"$got"
  [ "${#v[@]}" = 4 ] && [ "${v[0]}" != null ] && [ "${v[0]}" = "${v[1]}" ] &&
    [ "${v[2]}" = 100 ] && [ "${v[3]}" = 100 ]
}
sequence_of() { gui "$1" get db/status folder="$2" .sequence 2>/dev/null; }
A_MARK=$(wc -l <"$A/log")
B_MARK=$(wc -l <"$B/log")
SA=$ROOT/sa SB=$ROOT/sb SA2=$ROOT/sa2 SB2=$ROOT/sb2
mkdir -p "$SA" "$SB" "$SA2" "$SB2"
printf 'line 1\n' >"$SA/small1.txt"
keys=$(gui "$GUI_A" share "$SA" "secret") || report_failure "A could not add a folder"
RW=$(sed -n 1p <<<"$keys")
RO=$(sed -n 2p <<<"$keys")
[[ $RW == A3* && $RO == B3* ]] || report_failure "the new folder's secrets: $keys"
kind=$(gui "$GUI_B" join "$RW" "$SB" "secret") || report_failure "B could not join with the key"
[ "$kind" = sendreceive ] || report_failure "joined with the read-write key as $kind"
wait_for "B to hold A's file of the secret folder" "$WAIT_S" same_tree "$SA" "$SB"
printf 'from b\n' >"$SB/from-b.txt"
b_file_on_a() { [ -f "$SA/from-b.txt" ] && same_tree "$SA" "$SB"; }
wait_for "A to hold B's file of the secret folder" "$WAIT_S" b_file_on_a

gui "$GUI_B" pause "$RW" true || report_failure "B could not pause the secret folder"
before=$(sequence_of "$GUI_A" "$RW")
printf 'from a\n' >>"$SA/small1.txt"
a_scanned_edit() {
  local now
  now=$(sequence_of "$GUI_A" "$RW") && [ "$now" -gt "$before" ]
}
wait_for "A to record its edit" "$WAIT_S" a_scanned_edit
printf 'from b, later\n' >>"$SB/small1.txt"
touch -d "@$(($(date +%s) + 30))" "$SB/small1.txt"
gui "$GUI_B" pause "$RW" false || report_failure "B could not resume the secret folder"
resolved() {
  same_tree "$SA" "$SB" && [ "$(tail -n1 "$SA/small1.txt")" = "from b, later" ] &&
    [ "$(find "$SA" -maxdepth 1 -name 'small1.sync-conflict-*' | wc -l)" = 1 ]
}
wait_for "the secret folder's conflict to resolve" "$WAIT_S" resolved
wait_for "one record of small1.txt that both hold complete" "$WAIT_S" agreed small1.txt "$RW" "$RW"
log "step 8: secret folder joined by key, conflict resolved to $(agreement small1.txt "$RW" "$RW")"

printf 'to b\n' >"$SA2/ro1.txt"
keys=$(gui "$GUI_A" share "$SA2" "secret, read-only on B") || report_failure "A's second folder"
RW2=$(sed -n 1p <<<"$keys")
RO2=$(sed -n 2p <<<"$keys")
kind=$(gui "$GUI_B" join "$RO2" "$SB2" "read-only") || report_failure "B could not join read-only"
[ "$kind" = receiveonly ] || report_failure "joined with the read-only key as $kind"
wait_for "B to hold A's file of the read-only folder" "$WAIT_S" same_tree "$SA2" "$SB2"
printf 'only on b\n' >"$SB2/only-on-b.txt"
gui "$GUI_B" pause "$RO2" true || report_failure "B could not pause the read-only folder"
printf 'more\n' >>"$SA2/ro1.txt"
gui "$GUI_B" pause "$RO2" false || report_failure "B could not resume the read-only folder"
a_edit_on_b() { [ "$(sha "$SA2/ro1.txt")" = "$(sha "$SB2/ro1.txt" 2>/dev/null)" ]; }
wait_for "B to take A's edit after resuming" "$WAIT_S" a_edit_on_b
wait_for "one record of ro1.txt that both hold complete" "$WAIT_S" agreed ro1.txt "$RW2" "$RO2"
[ ! -e "$SA2/only-on-b.txt" ] || report_failure "the read-only holder's file reached A"
[ "$(cat "$SB2/only-on-b.txt")" = "only on b" ] || report_failure "B's own file changed"

for s in A B; do
  d=$ROOT/${s,,}
  mark=$A_MARK
  [ "$s" = B ] && mark=$B_MARK
  if has_since "$d" "$mark" "verify file signagure"; then
    report_failure "$s refused a record for its signature"
  fi
  for secret in "$RW" "$RO" "$RW2" "$RO2"; do
    if grep -qF -- "$secret" "$d/log"; then report_failure "$s's log shows a folder secret"; fi
  done
done
log "step 8: read-only folder joined by key, paused and resumed"

# Step 9: B is killed at random moments while it receives many small files,
# 20 times; before each start A gains a directory of them, so that every kill
# falls in a sync. Whenever B is down, every one of those files that it holds
# under its final name has the content A gave it; then the trees converge.
stop_program "$PID_B" B
held_by_b() { (cd "$FB" && find many -type f -exec sha256sum {} + 2>/dev/null | LC_ALL=C sort); }
RANDOM=17
t0=$SECONDS
for kill_round in $(seq 1 20); do
  mkdir -p "$FA/many/d$kill_round"
  head -c $((150 * 2048)) /dev/urandom | split -b 2048 -a 3 -d - "$FA/many/d$kill_round/f"
  (cd "$FA" && find many -type f -exec sha256sum {} + | LC_ALL=C sort) >"$ROOT/many.sha"
  B_MARK=$(wc -l <"$B/log")
  start_b
  b_connected() { has_since "$B" "$B_MARK" "Established secure connection to $ID_A"; }
  wait_for "B connected (kill $kill_round)" "$WAIT_S" b_connected
  sleep "$((RANDOM % 3)).$((RANDOM % 10))"
  kill -KILL "$PID_B"
  wait "$PID_B" || true
  foreign=$(LC_ALL=C comm -13 "$ROOT/many.sha" <(held_by_b))
  [ -z "$foreign" ] || report_failure "after kill $kill_round B holds content A never had: $foreign"
done
log "step 9: $(held_by_b | grep -c .) of $(grep -c . "$ROOT/many.sha") small files on B after 20 kills"
start_b
converge "the small files after the kills"
[ -z "$(temp_files "$FB")" ] || report_failure "temporary files left on B: $(temp_files "$FB")"
log "step 9: small files converged after 20 kills of B, $((SECONDS - t0)) s"

# Step 10: both stop cleanly on SIGTERM, and neither log shows a fault.
A_MARK=$(wc -l <"$A/log")
B_MARK=$(wc -l <"$B/log")
stop_program "$PID_A" A
stop_program "$PID_B" B
for s in A B; do
  d=$ROOT/${s,,}
  mark=$A_MARK
  [ "$s" = B ] && mark=$B_MARK
  has_since "$d" "$mark" "Exiting" || report_failure "$s's log has no Exiting"
  # Only the two notes that are logged rather than fatal may say "bug: ".
  bad=$(grep -nE 'panic:|deadlock detected|ERROR: (Address|Leak|Undefined)Sanitizer|WARNING: ThreadSanitizer|runtime error:|FATAL|bug: ' "$d/log" |
    grep -vF -e "bug: ClusterConfig called on closed or nonexistent connection" \
      -e "bug: uncached filesystem call" || true)
  [ -z "$bad" ] || report_failure "$s's log shows a fault: $bad"
done
log "step 10: both stopped cleanly"
