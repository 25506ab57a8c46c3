#!/usr/bin/env bash
# Gradescope runs this once, as root, when it builds the autograder's image (the zip unpacked in
# /autograder/source): it installs hecheck (the server, the reference client and the grader) from
# the portable archive in the zip, bubblewrap for the sandbox, and what the students' clients are
# written in. No compiler is needed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export DEBIAN_FRONTEND=noninteractive
# need PACKAGE...: installs those of the packages that are missing.
need() {
  local missing=()
  for package in "$@"; do dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package"); done
  [ ${#missing[@]} = 0 ] && return
  [ -n "${updated:-}" ] || { apt-get update -qq; updated=yes; }
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
need bubblewrap xz-utils

archives=("$here"/hecheck-*.tar.xz)
bash "$here/install-hecheck.sh" "${archives[0]}"

# The languages of the students' clients: keep the lines your class needs.
need python3 python3-cryptography  # Python
need nodejs                         # Node.js
# need default-jdk-headless         # Java
# need golang-go                    # Go
# need g++ libssl-dev               # C and C++
