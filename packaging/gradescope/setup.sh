#!/usr/bin/env bash
# Gradescope runs this once, as root, when it builds the autograder's image: it installs hecheck
# (the server, the reference client and the grader) and what the students' clients are written in.
# The zip holds either a hecheck_*.deb made for the image's Ubuntu release, or hecheck's source as
# hecheck-source.tar.gz, from which the package is made here.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
if compgen -G "$here/hecheck_*.deb" >/dev/null; then
  apt-get install -y -qq "$here"/hecheck_*.deb
else
  mkdir -p /opt/hecheck-source
  tar -xzf "$here/hecheck-source.tar.gz" -C /opt/hecheck-source
  bash /opt/hecheck-source/packaging/build-package.sh /opt/hecheck-source
  rm -rf /opt/hecheck-source
fi

# The languages of the students' clients: keep the lines your class needs.
apt-get install -y -qq --no-install-recommends python3 python3-cryptography  # Python
apt-get install -y -qq --no-install-recommends nodejs                         # Node.js
# apt-get install -y -qq --no-install-recommends default-jdk-headless         # Java
# apt-get install -y -qq --no-install-recommends golang-go                    # Go
# apt-get install -y -qq --no-install-recommends g++ libssl-dev               # C and C++
