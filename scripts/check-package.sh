#!/usr/bin/env bash
# Installs the Debian package as a user would, checks what it installed
# (tests/install/check_installed.sh under /usr: the hand-over to the
# installed quillmont-mcp with no app running, a session with the installed
# stand-in app, the manual pages), and removes the package again.
#   check-package.sh [DEB]    without DEB, scripts/package.sh builds one
set -euo pipefail
cd "$(dirname "$0")/.."
deb=${1:-$(scripts/package.sh)}
deb=$(realpath "$deb")
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo

# The package is removed at the end; one installed before is not ours to remove.
if dpkg-query -W -f='${Status}' quillmont-relay 2>/dev/null | grep -q "install ok installed"; then
  echo "quillmont-relay is installed already; remove it first (apt-get remove quillmont-relay)" >&2
  exit 1
fi
scripts/deps.sh man-db
# A path, not a name, so apt-get takes this file and installs what it depends on.
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb"

status=0
fail() {
  echo "FAIL: $*"
  status=1
}
[ "$(command -v quillmont-relay)" = /usr/bin/quillmont-relay ] ||
  fail "quillmont-relay on the search path is '$(command -v quillmont-relay)', not /usr/bin/quillmont-relay"
if ! page=$(man -w quillmont-relay); then
  fail "man -w quillmont-relay finds no page"
  if grep -qs 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    echo "dpkg on this machine is told not to install manual pages (path-exclude in /etc/dpkg/dpkg.cfg.d)"
  fi
else
  echo "man -w quillmont-relay: $page"
fi
bash tests/install/check_installed.sh /usr || status=1

$sudo env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q quillmont-relay
for file in /usr/bin/quillmont-relay /usr/bin/quillmont-mcp /usr/libexec/quillmont-relay /usr/share/doc/quillmont-relay \
  /usr/share/man/man1/quillmont-relay.1.gz; do
  [ ! -e "$file" ] || fail "$file is left after the package was removed"
done
[ "$status" -eq 0 ] && echo "the package $deb installs, works and removes cleanly"
exit "$status"
