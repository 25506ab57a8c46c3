#!/usr/bin/env bash
# usage: make-zip.sh HECHECK_ARCHIVE [OUT]
# Makes the zip Gradescope takes (OUT, default ./autograder.zip): setup.sh and run_autograder at its
# root, executable, beside install-hecheck.sh and HECHECK_ARCHIVE, hecheck's portable archive
# (hecheck-*.tar.xz, made by scripts/package). Works from a checkout and from the installed examples alike:
#   bash packaging/gradescope/make-zip.sh build/package/hecheck-*.tar.xz
#   bash /usr/share/doc/hecheck/examples/gradescope/make-zip.sh hecheck-*.tar.xz
# Edit run_autograder (and setup.sh's languages) first; a copy edited elsewhere is taken with
# HECHECK_AUTOGRADER=FOLDER.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
archive=${1:?usage: make-zip.sh HECHECK_ARCHIVE [OUT]}
out=$(realpath -m "${2:-autograder.zip}")
scripts=${HECHECK_AUTOGRADER:-$here}
case $(basename "$archive") in
  hecheck-*.tar.xz) ;;
  *) echo "make-zip.sh: $archive is not hecheck's portable archive (hecheck-*.tar.xz)" >&2; exit 2 ;;
esac
[ -f "$archive" ] || { echo "make-zip.sh: no file $archive" >&2; exit 2; }
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
install -m 0755 "$scripts/setup.sh" "$scripts/run_autograder" "$staging/"
# Beside this folder in a checkout and in the installed examples alike.
install -m 0755 "$here/../install-hecheck.sh" "$staging/"
install -m 0644 "$archive" "$staging/"
rm -f "$out"
# Python's zip keeps each file's mode: run_autograder stays executable where Gradescope unpacks it.
(cd "$staging" && python3 -m zipfile -c "$out" setup.sh run_autograder install-hecheck.sh "$(basename "$archive")")
echo "made $out: upload it in the assignment's Configure Autograder page"
