#!/usr/bin/env bash
# hosts/vm/image.sh: prints the folder of the Debian 12 guest's image (vmlinuz, initrd.img,
# root.img), building it first when it is not in the cache. The cache is
# ${XDG_CACHE_HOME:-$HOME/.cache}/hecheck/vm/<hash of this recipe>/, outside any clone, so that a
# later run on the same machine reuses it; a changed recipe makes a new image. Needs root
# (debootstrap) and Debian's debootstrap and e2fsprogs. Progress goes to standard error.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mirror=${HECHECK_VM_MIRROR:-http://deb.debian.org/debian}
recipe=$(cat "$here/image.sh" "$here/packages.txt" "$here/guest-job" "$here/guest-job.service"; echo "$mirror")
key=$(printf '%s' "$recipe" | sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/hecheck/vm
image=$cache/$key
if [ -f "$image/ready" ]; then
  echo "$image"
  exit 0
fi
say() { printf 'vm image: %s\n' "$*" >&2; }
mkdir -p "$cache"
# One builder at a time; a second waits and then finds the image made.
exec 9>"$cache/.lock"
flock 9
if [ -f "$image/ready" ]; then
  echo "$image"
  exit 0
fi
work=$(mktemp -d "$cache/.build-XXXXXX")
trap 'umount -R "$work/root" 2>/dev/null || true; rm -rf "$work"' EXIT
packages=$(grep -v '^#' "$here/packages.txt" | grep . | paste -sd,)
started=$SECONDS
say "debootstrap of Debian 12 into $work/root (a few minutes; its log follows)"
# On a terminal one line that keeps changing; elsewhere one line per 40 packages' steps.
debootstrap --variant=minbase --include="$packages" bookworm "$work/root" "$mirror" 2>&1 |
  { steps=0
    while IFS= read -r line; do
      case $line in
        I:\ Retrieving*|I:\ Validating*|I:\ Extracting*|I:\ Unpacking*|I:\ Configuring*)
          steps=$((steps + 1))
          if [ -t 2 ]; then printf '\r\033[K%s' "${line:0:100}" >&2
          elif ((steps % 40 == 0)); then printf '%s (step %d)\n' "$line" "$steps" >&2; fi ;;
        *) [ -t 2 ] && printf '\r\033[K' >&2; printf '%s\n' "$line" >&2 ;;
      esac
    done; }
[ -x "$work/root/bin/systemctl" ] || { say "debootstrap failed"; exit 1; }
say "debootstrap done in $((SECONDS - started)) s; configuring the guest"
root=$work/root
echo hecheck-vm >"$root/etc/hostname"
printf '/dev/vda / ext4 rw,discard 0 1\n' >"$root/etc/fstab"
# An ordinary user whose own systemd manager runs from boot (lingering), for the delegated cases.
chroot "$root" useradd --create-home --uid 1000 --shell /bin/bash student
mkdir -p "$root/var/lib/systemd/linger"
touch "$root/var/lib/systemd/linger/student"
# The job runner: mounts the host's job folder, runs its command as root from a system service,
# leaves the status beside the output, and powers off.
install -m 0755 "$here/guest-job" "$root/usr/local/sbin/hecheck-guest-job"
install -m 0644 "$here/guest-job.service" "$root/etc/systemd/system/hecheck-guest-job.service"
chroot "$root" systemctl enable hecheck-guest-job.service >/dev/null 2>&1
# Nothing that waits on a network or a login the guest never has.
for unit in getty@tty1.service serial-getty@ttyS0.service systemd-networkd-wait-online.service \
            apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer; do
  chroot "$root" systemctl mask "$unit" >/dev/null 2>&1 || true
done
# The modules that reach the disk and the host's folders, in the initramfs and at boot.
printf 'virtio_pci\nvirtio_blk\nvirtio_console\n9p\n9pnet_virtio\next4\n' >>"$root/etc/initramfs-tools/modules"
sed -i 's/^MODULES=.*/MODULES=most/' "$root/etc/initramfs-tools/initramfs.conf"
printf '9p\n9pnet_virtio\n' >"$root/etc/modules-load.d/hecheck.conf"
chroot "$root" update-initramfs -u -k all >/dev/null
chroot "$root" apt-get clean
mkdir -p "$work/image"
cp "$(readlink -f "$root/vmlinuz")" "$work/image/vmlinuz"
cp "$(readlink -f "$root/initrd.img")" "$work/image/initrd.img"
say "making the 3 GiB root file system"
mke2fs -q -t ext4 -d "$root" -L hecheck-vm "$work/image/root.img" 3G >&2
touch "$work/image/ready"
mv "$work/image" "$image"
# Images of earlier recipes are not used again.
find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$key" ! -name ".build-*" -exec rm -rf {} +
say "image ready in $((SECONDS - started)) s: $image"
echo "$image"
