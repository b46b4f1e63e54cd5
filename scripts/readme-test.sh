#!/bin/bash
# Runs the README's blocks marked "readme-test", in order and as written, in a
# scratch home whose build/release/cmd/tarnwick/tarnwick is the given program,
# then checks what they should have done. Also checks that every option of
# `tarnwick -help` and every environment variable the sources read is named
# in the README.
#   scripts/readme-test.sh path/to/tarnwick path/to/README.md
set -euo pipefail

BIN=$(readlink -f "${1:?usage: readme-test.sh path/to/tarnwick path/to/README.md}")
README=$(readlink -f "${2:?usage: readme-test.sh path/to/tarnwick path/to/README.md}")
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LIMIT_S=${README_TEST_LIMIT_S:-240}

log() { echo "readme: $*"; }
# shellcheck source=scripts/e2e-options.sh
source "$SRC/scripts/e2e-options.sh"
# The blocks use the README's fixed ports and start a daemon from a first
# configuration, which reaches for discovery servers: only loopback may exist.
enter_loopback_netns "$0" "$@" || {
  log "SKIPPED: no network namespace with only loopback can be made here"
  exit 77
}

fail=0
# Every option of -help, named in the README as "-name".
for opt in $("$BIN" -help 2>&1 | sed -n 's/^  -\([a-z-]*\).*/\1/p'); do
  grep -qE -- "(^|[^a-z-])-$opt([^a-z-]|\$)" "$README" || {
    log "option -$opt is not in the README"
    fail=1
  }
done
# Every environment variable the program's sources read (the tests' own
# variables and the build tools' are not the program's).
env_vars() {
  local files
  files=$(grep -rlE 'getenv|getenvStr\(|\benv\(|firstOf\(env' --include=*.cpp --include=*.h \
    "$SRC/lib" "$SRC/cmd" | grep -vE '_test\.|testing|fake|testchild|guifixture|assetgen_main')
  {
    # shellcheck disable=SC2086
    grep -hE 'getenv|getenvStr\(|\benv\(|firstOf\(env' $files | grep -oE '"[A-Z][A-Z0-9_]*"|"[a-z_]*_proxy"'
    grep -rhoE '"(TW|QM)[A-Z]+"' --include=*.cpp --include=*.h "$SRC/lib" "$SRC/cmd"
  } | tr -d '"' | sort -u
}
vars=$(env_vars)
[ "$(wc -w <<<"$vars")" -gt 20 ] || {
  log "found only these environment variables in the sources: $vars"
  fail=1
}
for v in $vars; do
  grep -qF -- "\`$v\`" "$README" || {
    log "environment variable $v is not in the README"
    fail=1
  }
done

ROOT=$(mktemp -d "${TMPDIR:-/tmp}/tw-readme.XXXXXX")
cleanup() {
  local rc=$?
  [ -n "${PGID:-}" ] && kill -KILL -- "-$PGID" 2>/dev/null || true
  if [ -n "${README_TEST_KEEP:-}" ]; then log "kept $ROOT"; else rm -rf "$ROOT"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

H=$ROOT/home W=$ROOT/work
mkdir -p "$H" "$W/build/release/cmd/tarnwick"
ln -s "$BIN" "$W/build/release/cmd/tarnwick/tarnwick"

# The marked blocks, each echoed before it runs.
{
  echo 'set -euo pipefail'
  awk '
    /^<!-- readme-test -->$/ { marked = 1; next }
    marked && /^```sh$/ { inblock = 1; marked = 0; n++; print "echo \"readme: block " n "\""; next }
    inblock && /^```$/ { inblock = 0; next }
    inblock { print; next }
    { marked = 0 }
  ' "$README"
} >"$ROOT/blocks.sh"
blocks=$(grep -c '^echo "readme: block' "$ROOT/blocks.sh" || true)
[ "$blocks" -ge 5 ] || {
  log "the README has $blocks marked blocks; expected the quick start and the two devices"
  exit 1
}
log "running $blocks blocks from $README"

# A minimal environment, as a user's shell would have, in a process group of
# its own so that every daemon the blocks start goes with it.
set +e
(
  cd "$W" && exec env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$H" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
    setsid timeout -k 5 "$LIMIT_S" bash "$ROOT/blocks.sh"
) >"$ROOT/out" 2>&1 &
PGID=$!
wait "$PGID"
rc=$?
set -e
cat "$ROOT/out"
show_logs() {
  for f in "$W/tarnwick.log" "$H/tw-demo/a.log" "$H/tw-demo/b.log"; do
    [ -f "$f" ] || continue
    echo "---- last 60 lines of $f ----"
    tail -n 60 "$f"
  done
}
if [ "$rc" != 0 ]; then
  show_logs
  log "FAILED: the blocks ended with code $rc"
  exit 1
fi

# What the blocks should have left behind.
check() {
  if ! "$@"; then
    log "FAILED: $*"
    fail=1
  fi
}
check grep -q "^tarnwick v" "$ROOT/out"
check grep -q '"myID"' "$ROOT/out"
check cmp -s "$H/tw-demo/a-folder/hello.txt" "$H/tw-demo/b-folder/hello.txt"
check grep -qx "hello from A" "$H/tw-demo/b-folder/hello.txt"
[ "$fail" = 0 ] || {
  show_logs
  exit 1
}
log "ok"
