#!/bin/sh
# One case where the demo's check must fail: the exit status, the message
# that names what went wrong, and a temporary directory left empty (the demo
# ended its children and removed its files).
#   failure_case.sh CASE DEMO BIN_DIR
set -u
case_name=$1 demo=$2 bin=$3
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp" "$work/bin"

case $case_name in
WrongRelay)
  # quillmont-mcp in the relay's place: the client is never carried to the
  # app, so the very first outcome is missing.
  ln -s "$bin/quillmont-mcp" "$work/bin/quillmont-relay"
  ln -s "$bin/quillmont-mcp" "$work/bin/quillmont-mcp"
  ln -s "$bin/quillmont-standin" "$work/bin/quillmont-standin"
  set -- --check --bin-dir "$work/bin"
  want_status=1
  want_text="MISSING: the app answers initialize through the relay"
  ;;
RelayNeverRetries)
  # A retry interval far beyond the give-up time: the relay does not come
  # back to the restarted app, and the wait for it ends the run, with the
  # second app and the relay still running, which the demo must end.
  set -- --check --retry-ms 600000 --give-up-ms 1000 --wait-ms 3000
  want_status=1
  want_text="waited 3 s in vain for the diagnostic \"the app's channel is back\""
  ;;
FallbackFindsNoRelay)
  # The relay starts the quillmont-mcp beside it, a link to a copy whose own
  # directory holds no relay: the session is handed over and never comes
  # back, so the outcomes after the hand-over are missing.
  mkdir "$work/mcp"
  cp "$bin/quillmont-relay" "$work/bin/quillmont-relay"
  cp "$bin/quillmont-mcp" "$work/mcp/quillmont-mcp"
  ln -s "$work/mcp/quillmont-mcp" "$work/bin/quillmont-mcp"
  ln -s "$bin/quillmont-standin" "$work/bin/quillmont-standin"
  # The give-up time as in the demo's own test: the restarted app must be back within it.
  set -- --check --bin-dir "$work/bin" --give-up-ms 10000 --wait-ms 5000
  want_status=1
  want_text="waited 5 s in vain for the diagnostic \"quillmont-mcp: the app is back; handing the session to \""
  ;;
MissingPrograms)
  set -- --check --bin-dir "$work/bin"
  want_status=2
  want_text="cannot run $work/bin/quillmont-relay"
  ;;
BadSetting)
  set -- --check --give-up-ms 0
  want_status=2
  want_text="--give-up-ms wants a number of milliseconds"
  ;;
*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac

TMPDIR="$work/tmp" "$demo" "$@" >"$work/out" 2>"$work/err"
status=$?
cat "$work/out" "$work/err"
fail=0
if [ "$status" -ne "$want_status" ]; then
  echo "FAIL: exit status $status, wanted $want_status"
  fail=1
fi
if ! grep -qF -- "$want_text" "$work/err"; then
  echo "FAIL: standard error does not say: $want_text"
  fail=1
fi
if [ -n "$(ls -A "$work/tmp")" ]; then
  echo "FAIL: the demo left files behind:"
  ls -lA "$work/tmp"
  fail=1
fi
if command -v pgrep >/dev/null 2>&1 && pgrep -f -- "$work/tmp" >/dev/null; then
  echo "FAIL: a program started by the demo still runs:"
  pgrep -a -f -- "$work/tmp"
  fail=1
fi
exit $fail
