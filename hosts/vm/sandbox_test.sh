#!/usr/bin/env bash
# hosts/vm/sandbox_test.sh BUILD_DIR: grade's sandbox test in the Debian 12 guest of hosts/vm,
# systemd on cgroup v2, against the release build in BUILD_DIR (shared with the guest at its own
# path): as root from a system service, as an ordinary user in a systemd scope delegated to it,
# and as an ordinary user with no delegated group. Exits 77 (skipped) where this machine cannot
# run the guest: not root, or no qemu-system-x86_64 or debootstrap.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: hosts/vm/sandbox_test.sh BUILD_DIR}" && pwd)
root=$(cd "$here/../.." && pwd)
if [ "$(id -u)" != 0 ] || ! command -v qemu-system-x86_64 >/dev/null || ! command -v debootstrap >/dev/null; then
  echo "skipped: the guest needs root, qemu-system-x86 and debootstrap"
  exit 77
fi
test_binary=$build/grade/tests/grade_sandbox_test
# The build tree's binaries name the source tree's fixtures and each other by absolute paths.
share=$root
case $build in "$root"/*) ;; *) echo "the build folder must lie inside the source tree $root" >&2; exit 2 ;; esac
"$here/run" --tree "$share" --timeout 1500 -- "
set -e
stat -fc 'guest: %T' /sys/fs/cgroup
echo \"guest: the test's group \$(cat /proc/self/cgroup)\"
# The client identity's own systemd manager, which its systemd-run --user asks for a scope.
systemctl start user@65534.service
$test_binary --gtest_color=no
"
