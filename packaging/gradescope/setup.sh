#!/usr/bin/env bash
# Gradescope runs this once, as root, when it builds the autograder's image (the zip unpacked in
# /autograder/source): it installs hecheck (the server, the reference client and the grader) from
# the portable archive in the zip, bubblewrap for the sandbox, and what the students' clients are
# written in. No compiler is needed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends bubblewrap

archives=("$here"/hecheck-*.tar.gz)
bash "$here/install-hecheck.sh" "${archives[0]}"

# The languages of the students' clients: keep the lines your class needs.
apt-get install -y -qq --no-install-recommends python3 python3-cryptography  # Python
apt-get install -y -qq --no-install-recommends nodejs                         # Node.js
# apt-get install -y -qq --no-install-recommends default-jdk-headless         # Java
# apt-get install -y -qq --no-install-recommends golang-go                    # Go
# apt-get install -y -qq --no-install-recommends g++ libssl-dev               # C and C++
