#!/usr/bin/env bash
# A Docker daemon of a test's own, from Debian's docker.io, and Debian base images made with
# debootstrap. Sourced, it gives the functions below; run, its first argument names one of them:
#   hosts/docker/docker.sh start|image|run|cli|stop ARGS...
# with HECHECK_DOCKER_STATE naming the daemon's folder (start makes one and prints it when unset).
#
#   docker_start [FOLDER]   starts the daemon, once: its socket, data and state in FOLDER (default: a
#                           new folder under /tmp, short enough for the daemon's socket paths), no
#                           bridge and no iptables rules. Exports HECHECK_DOCKER_STATE.
#   docker_image SUITE [PACKAGE...]
#                           prints the name of an image of Debian SUITE (bookworm, bullseye) made by
#                           debootstrap --variant=minbase with the PACKAGEs added, loaded into the
#                           daemon with docker import. The root file system is made once and kept in
#                           ${XDG_CACHE_HOME:-$HOME/.cache}/hecheck/docker/, so a later run only loads it.
#   docker_run [--timeout SECONDS] [DOCKER-RUN-OPTION...] IMAGE COMMAND...
#                           runs COMMAND in a new container of IMAGE with no network, bounded in
#                           processes and memory (options given override the bounds), removed at its
#                           end; its output on this one's, its exit status this function's. After
#                           SECONDS (default 600) it is killed and the status is 124.
#   docker_cli ARGS...      the daemon's docker command (/usr/bin/docker on its socket)
#   docker_stop             ends every container and the daemon, and removes its folder
# Needs root (dockerd does), debootstrap and docker.io; /usr/local/bin/docker is not used.

docker_cache=${HECHECK_DOCKER_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/hecheck/docker}
docker_client=/usr/bin/docker
docker_daemon=/usr/sbin/dockerd

docker_cli() {
  DOCKER_CONFIG=$HECHECK_DOCKER_STATE/client "$docker_client" -H "unix://$HECHECK_DOCKER_STATE/docker.sock" "$@"
}

# _docker_wait DEADLINE COMMAND...: runs COMMAND until it succeeds or SECONDS passes DEADLINE.
_docker_wait() {
  local deadline=$1 pause=0.05
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep "$pause"
    pause=0.2
  done
}

_docker_alive() { [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

docker_start() {
  local folder=${1:-${HECHECK_DOCKER_STATE:-}}
  if [ -z "$folder" ]; then
    folder=$(mktemp -d /tmp/hecheck-docker.XXXXXX)
  fi
  mkdir -p "$folder/client"
  export HECHECK_DOCKER_STATE=$folder
  if _docker_alive "$folder/dockerd.pid" && docker_cli version >/dev/null 2>&1; then
    return 0
  fi
  [ -x "$docker_daemon" ] || { echo "docker.sh: $docker_daemon is missing: install Debian's docker.io" >&2; return 1; }
  # A containerd of its own: the daemon would otherwise take the machine's, where one runs.
  cat >"$folder/containerd.toml" <<EOF
version = 2
root = "$folder/containerd-root"
state = "$folder/containerd-state"
disabled_plugins = ["io.containerd.grpc.v1.cri"]
[grpc]
  address = "$folder/containerd.sock"
[ttrpc]
  address = "$folder/containerd.sock.ttrpc"
[plugins."io.containerd.internal.v1.opt"]
  path = "$folder/containerd-opt"
EOF
  echo '{}' >"$folder/daemon.json"
  if ! _docker_alive "$folder/containerd.pid"; then
    setsid containerd --config "$folder/containerd.toml" </dev/null >"$folder/containerd.log" 2>&1 &
    echo $! >"$folder/containerd.pid"
  fi
  _docker_wait $((SECONDS + 60)) test -S "$folder/containerd.sock" ||
    { echo "docker.sh: containerd did not start: $(tail -5 "$folder/containerd.log")" >&2; return 1; }
  setsid "$docker_daemon" -H "unix://$folder/docker.sock" --containerd "$folder/containerd.sock" \
    --data-root "$folder/data" --exec-root "$folder/exec" --pidfile "$folder/dockerd.pid" \
    --config-file "$folder/daemon.json" --bridge=none --iptables=false --ip-forward=false --ip-masq=false \
    --log-level warn </dev/null >"$folder/dockerd.log" 2>&1 &
  _docker_wait $((SECONDS + 60)) docker_cli version ||
    { echo "docker.sh: dockerd did not start: $(tail -5 "$folder/dockerd.log")" >&2; return 1; }
}

# The Debian mirror this machine's apt uses, for debootstrap.
_docker_mirror() {
  [ -z "${HECHECK_DEBIAN_MIRROR:-}" ] || { echo "$HECHECK_DEBIAN_MIRROR"; return; }
  local mirror
  mirror=$(awk '$1 == "URIs:" && $2 ~ /\/debian\/?$/ { print $2; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
  echo "${mirror:-http://deb.debian.org/debian}"
}

# _docker_rootfs SUITE NAME PACKAGES: the cached tar of the root file system, made when missing.
_docker_rootfs() {
  local suite=$1 name=$2 packages=$3 tarball=$docker_cache/$2.tar
  mkdir -p "$docker_cache"
  (
    flock 9
    [ -s "$tarball" ] && exit 0
    local root
    root=$(mktemp -d "$docker_cache/.building-$name.XXXXXX")
    trap 'rm -rf "$root"' EXIT
    local include=()
    [ -z "$packages" ] || include=("--include=$packages")
    echo "docker.sh: making the image $name (debootstrap --variant=minbase $suite, once; kept in $docker_cache)" >&2
    # One line per step, so that a long download shows where it is.
    debootstrap --variant=minbase "${include[@]}" "$suite" "$root/fs" "$(_docker_mirror)" 2>&1 |
      while IFS= read -r line; do printf '  %s: %s\n' "$name" "$line" >&2; done
    ((PIPESTATUS[0] == 0)) || { echo "docker.sh: debootstrap $suite failed" >&2; exit 1; }
    rm -rf "$root"/fs/var/cache/apt/archives/*.deb "$root"/fs/var/lib/apt/lists/*
    tar --numeric-owner -C "$root/fs" -cf "$root/fs.tar" .
    mv "$root/fs.tar" "$tarball"
  ) 9>"$docker_cache/$name.lock"
}

docker_image() {
  local suite=${1:?usage: docker_image SUITE [PACKAGE...]}
  shift
  local packages name
  packages=$(printf '%s\n' "$@" | sort -u | paste -sd, -)
  name=$suite
  [ -z "$packages" ] || name=$suite-$(printf '%s' "$packages" | sha256sum | cut -c1-12)
  _docker_rootfs "$suite" "$name" "$packages" >&2 || return 1
  if ! docker_cli image inspect "hecheck/$name" >/dev/null 2>&1; then
    echo "docker.sh: loading hecheck/$name" >&2
    docker_cli import --message "debootstrap --variant=minbase $suite $packages" "$docker_cache/$name.tar" \
      "hecheck/$name" >/dev/null || return 1
  fi
  echo "hecheck/$name"
}

docker_run() {
  local timeout=600
  if [ "${1:-}" = --timeout ]; then
    timeout=$2
    shift 2
  fi
  local name
  name=hecheck-$$-$RANDOM$RANDOM
  local status=0
  # The client passes no signal on to the container (a first process may ignore it): it ends at
  # the time-out, and docker rm ends the container.
  timeout "$timeout" "$docker_client" -H "unix://$HECHECK_DOCKER_STATE/docker.sock" run --rm --name "$name" \
    --pull never --sig-proxy=false --network none --pids-limit 1024 --memory 4g --memory-swap 4g "$@" || status=$?
  if ((status == 124)); then
    docker_cli rm -f "$name" >/dev/null 2>&1
    echo "docker.sh: the container was still running after $timeout s, and was killed" >&2
  fi
  return "$status"
}

docker_stop() {
  local folder=${HECHECK_DOCKER_STATE:-}
  [ -n "$folder" ] && [ -d "$folder" ] || return 0
  if _docker_alive "$folder/dockerd.pid"; then
    local running
    running=$(docker_cli ps -aq 2>/dev/null)
    [ -z "$running" ] || docker_cli rm -f $running >/dev/null 2>&1
  fi
  local daemon
  for daemon in dockerd containerd; do
    if _docker_alive "$folder/$daemon.pid"; then
      local pid
      pid=$(cat "$folder/$daemon.pid")
      kill "$pid" 2>/dev/null
      _docker_wait $((SECONDS + 30)) bash -c "! kill -0 $pid" || kill -9 "$pid" 2>/dev/null
    fi
  done
  # What the daemon left mounted in its folder goes before the folder does.
  findmnt -rn -o TARGET | { grep -F "$folder/" || true; } | sort -r | while IFS= read -r target; do umount -l "$target"; done
  rm -rf "$folder"
  unset HECHECK_DOCKER_STATE
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  command=${1:?usage: docker.sh start|image|run|cli|stop ARGS...}
  shift
  case $command in
    start)
      docker_start "$@"
      echo "$HECHECK_DOCKER_STATE" ;;
    image | run | cli | stop)
      [ -n "${HECHECK_DOCKER_STATE:-}" ] || { echo "docker.sh: HECHECK_DOCKER_STATE names no daemon's folder" >&2; exit 2; }
      "docker_$command" "$@" ;;
    *) echo "docker.sh: unknown command $command" >&2; exit 2 ;;
  esac
fi
