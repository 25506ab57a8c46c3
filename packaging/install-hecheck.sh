#!/usr/bin/env bash
# usage: install-hecheck.sh ARCHIVE
# Installs hecheck's portable archive (hecheck-*.tar.xz) into /usr/local/lib/hecheck and its
# commands into /usr/local/bin, as an autograding platform's image needs it: no compiler, no
# package of a Debian or Ubuntu release. Under /usr, so that the sandbox, which shows a client the
# system's folders, shows it the reference client too. Runs as root (an image's set-up does).
set -euo pipefail
archive=${1:?usage: install-hecheck.sh ARCHIVE}
folder=/usr/local/lib/hecheck
[ -f "$archive" ] || { echo "install-hecheck.sh: no archive $archive (hecheck-*.tar.xz, made by scripts/package)" >&2; exit 1; }
rm -rf "$folder" && mkdir -p "$folder"
tar -xJf "$archive" -C "$folder"
grade=$(find "$folder" -path '*/bin/hecheck-grade' -type f | head -n 1)
[ -n "$grade" ] || { echo "install-hecheck.sh: $archive holds no bin/hecheck-grade" >&2; exit 1; }
ln -sf "$(dirname "$grade")"/hecheck-* /usr/local/bin/
hecheck-grade --help >/dev/null
echo "hecheck installed in $(dirname "$(dirname "$grade")"), its commands in /usr/local/bin"
