#!/usr/bin/env bash
# Checks an installed tree, as `cmake --install` or the Debian package lays
# it out under PREFIX:
#   - quillmont-relay and quillmont-mcp side by side in PREFIX/bin;
#   - a relay started through a symbolic link elsewhere, with no app running
#     and QUILLMONT_RELAY_FALLBACK unset, becomes the installed quillmont-mcp,
#     which answers on the same standard input and output;
#   - the stand-in app in PREFIX/libexec/quillmont-relay, off the search path,
#     and a session through the installed relay with it;
#   - --help and --version of the three programs, and --check of the relay
#     with and without the app;
#   - the three manual pages in PREFIX/share/man/man1, found by man and
#     rendered by groff without warnings (each where the tool is there), with
#     the version in their footers and the paths of this install in their text;
#   - the copyright file in PREFIX/share/doc/quillmont-relay.
#   check_installed.sh PREFIX
set -u
trap '' PIPE # a relay that died shows as a failed write, not as our end
prefix=$1
bin=$prefix/bin
tools=$prefix/libexec/quillmont-relay
man1=$prefix/share/man/man1

work=$(mktemp -d) || exit 1
standin_pid=
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid"
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# start_relay PROGRAM DATA_DIR: runs the relay with the client's ends of its
# standard input and output open here as $to and $from.
relay_pid=
start_relay() {
  rm -f "$work/to" "$work/from"
  mkfifo "$work/to" "$work/from"
  env -u QUILLMONT_RELAY_FALLBACK QUILLMONT_RELAY_DATA="$2" "$1" <"$work/to" >"$work/from" 2>"$work/relay.err" &
  relay_pid=$!
  exec {to}>"$work/to" {from}<"$work/from"
}

# stop_relay: ends the client's input and sets $relay_status.
stop_relay() {
  exec {to}>&-
  wait "$relay_pid"
  relay_status=$?
  exec {from}<&-
}

# ask LINE WANTED...: writes one line and reads one answer, which must hold
# every WANTED text.
ask() {
  local line=$1 answer
  shift
  printf '%s\n' "$line" >&"$to"
  if ! IFS= read -r -t 60 answer <&"$from"; then
    fail "no answer to $line (the relay ended, or 60 s passed)"
    return
  fi
  for want; do
    case $answer in
    *"$want"*) ;;
    *) fail "the answer to $line lacks $want: $answer" ;;
    esac
  done
}

# want_stderr TEXT: the relay's standard error was exactly TEXT and a newline.
want_stderr() {
  local got
  got=$(cat "$work/relay.err")
  [ "$got" = "$1" ] || fail "the relay's standard error was \"$got\", wanted \"$1\""
}

init='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"install-check","version":"1"}}}'
host_status='{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"execute","arguments":{"operation":"host_status"}}}'

# The programs, and where they are.
for program in quillmont-relay quillmont-mcp; do
  [ -x "$bin/$program" ] || fail "$bin/$program is not installed"
done
[ -x "$tools/quillmont-standin" ] || fail "$tools/quillmont-standin is not installed"
[ ! -e "$bin/quillmont-standin" ] || fail "$bin/quillmont-standin is installed: the stand-in app does not belong on the search path"

# A relay started through a link in another directory finds quillmont-mcp
# beside the real file; beside the link there is none.
mkdir "$work/elsewhere"
ln -s "$bin/quillmont-relay" "$work/elsewhere/quillmont-relay"
start_relay "$work/elsewhere/quillmont-relay" "$work/no-app"
ask "$init" '"id":1,"result":{' '"serverInfo":{"name":"quillmont-mcp"'
# Same process, now running the installed server's file.
if [ -e "/proc/$relay_pid/exe" ]; then
  running=$(readlink -f "/proc/$relay_pid/exe")
  [ "$running" = "$(readlink -f "$bin/quillmont-mcp")" ] ||
    fail "after the hand-over the relay's process runs $running, not $bin/quillmont-mcp"
fi
ask "$host_status" '"id":3,"result":{' '"isError":true' '"structuredContent":{"code":"unavailable"'
stop_relay
[ "$relay_status" -eq 0 ] || fail "the relay through the link ended with status $relay_status"
want_stderr "quillmont-relay: the app cannot be reached: no data directory $work/no-app: No such file or directory
quillmont-relay: becomes today's server (the app is not running)"

# --help and --version answer at once, without reading standard input.
version=
for program in "$bin/quillmont-relay" "$bin/quillmont-mcp" "$tools/quillmont-standin"; do
  name=${program##*/}
  out=$("$program" --version </dev/null 2>&1) || fail "$name --version ended with status $?"
  case $out in
  "$name "[0-9]*) version=${out#"$name "} ;;
  *) fail "$name --version printed \"$out\"" ;;
  esac
  out=$("$program" --help </dev/null 2>&1) || fail "$name --help ended with status $?"
  case $out in
  *"usage: $name"*"man $name"*) ;;
  *) fail "$name --help printed no usage and manual page: $out" ;;
  esac
done

# --check without the app says so and fails.
if QUILLMONT_RELAY_DATA="$work/no-app" "$bin/quillmont-relay" --check >"$work/check.out" 2>&1; then
  fail "quillmont-relay --check passed without an app: $(cat "$work/check.out")"
fi
grep -q "^FAIL  app: nothing listens on $work/no-app/mcp.sock" "$work/check.out" ||
  fail "quillmont-relay --check did not say that nothing listens: $(cat "$work/check.out")"

# A session with the installed stand-in app, through the installed relay.
app=$work/app
"$tools/quillmont-standin" --data-dir "$app" --quiet 2>"$work/standin.err" &
standin_pid=$!
for _ in $(seq 600); do
  [ -S "$app/mcp.sock" ] || ! kill -0 "$standin_pid" 2>/dev/null && break
  sleep 0.1
done
if [ -S "$app/mcp.sock" ]; then
  start_relay "$bin/quillmont-relay" "$app"
  ask "$init" '"id":1,"result":{' '"serverInfo":{"name":"quillmont-standin"'
  printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}' >&"$to"
  ask '{"jsonrpc":"2.0","id":2,"method":"tools/list"}' '"id":2,"result":{"tools":[' '"name":"execute"'
  ask "$host_status" '"id":3,"result":{' '"isError":false' '"app":"quillmont-standin"' '"status":"ok"'
  stop_relay
  [ "$relay_status" -eq 0 ] || fail "the relay with the stand-in ended with status $relay_status"
  want_stderr "quillmont-relay: connected to $app/mcp.sock"
  env -u QUILLMONT_RELAY_FALLBACK QUILLMONT_RELAY_DATA="$app" "$bin/quillmont-relay" --check >"$work/check.out" 2>&1 ||
    fail "quillmont-relay --check with the stand-in app failed: $(cat "$work/check.out")"
else
  fail "the installed stand-in app did not listen on $app/mcp.sock: $(cat "$work/standin.err")"
fi
kill "$standin_pid" 2>/dev/null
wait "$standin_pid"
standin_status=$?
standin_pid=
[ "$standin_status" -eq 0 ] || fail "the stand-in app ended with status $standin_status on SIGTERM: $(cat "$work/standin.err")"
[ ! -e "$app/mcp.sock" ] || fail "the stand-in app left $app/mcp.sock behind"

# The manual pages.
for page in quillmont-relay quillmont-mcp quillmont-standin; do
  file=$man1/$page.1.gz
  [ -f "$file" ] || file=$man1/$page.1
  if [ ! -f "$file" ]; then
    fail "$man1/$page.1.gz is not installed"
    continue
  fi
  if command -v groff >/dev/null; then
    warnings=$(gzip -dcf "$file" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "groff warns about $file: $warnings"
  fi
  footer=$(gzip -dcf "$file" | sed -n 1p)
  case $footer in
  *"\"quillmont-relay $version\""*) ;;
  *) fail "the footer of $file does not give the version $version: $footer" ;;
  esac
  # The paths of this install, as roff writes them, and no placeholder left.
  text=$(gzip -dcf "$file")
  case $text in
  *@QUILLMONT_*) fail "$file holds a placeholder that the install did not fill in" ;;
  esac
  case $page in
  quillmont-relay) named="${bin//-/\\-}/quillmont\\-relay" ;;
  quillmont-standin) named="${tools//-/\\-}/quillmont\\-standin" ;;
  *) named= ;;
  esac
  if [ -n "$named" ]; then
    case $text in
    *"$named"*) ;;
    *) fail "$file does not name $named" ;;
    esac
  fi
  if command -v man >/dev/null; then
    found=$(MANPATH=$prefix/share/man man -w "$page" 2>&1)
    [ "$found" = "$file" ] || fail "man -w $page with MANPATH=$prefix/share/man gives $found, not $file"
  fi
done

# The copyright file, as Debian wants it in every package.
copyright=$prefix/share/doc/quillmont-relay/copyright
if [ -f "$copyright" ]; then
  if ! grep -q '^License: Expat$' "$copyright" || ! grep -q '^Copyright: .*the quillmont-relay authors$' "$copyright"; then
    fail "$copyright does not name the license and its holder"
  fi
else
  fail "$copyright is not installed"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed for the tree installed under $prefix"
  exit 1
fi
echo "the tree installed under $prefix is complete and works"
