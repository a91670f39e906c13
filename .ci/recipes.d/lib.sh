# shellcheck shell=bash
# The helpers every recipe script shares: set-up and clean-up, the packages
# and builds a recipe needs, the README's marked blocks, waiting, free ports
# and background servers, the simulator, and a booted Debian 12 container.
#
# A recipe script starts with
#   source "$(dirname "$0")/lib.sh"
#   recipes_init NAME
# and then runs from the source folder, with $scratch a folder of its own
# (mode 0755, so that a unit's user can read programs put there) that goes
# away, like every server and everything handed to at_exit, however the
# script ends. Several copies of a script may run at once on one machine:
# ports, scratch folders and container names are picked at run time, and the
# shared steps (the build, the package) take a lock.
# Everything here runs as root; what root keeps between runs and between
# copies (locks, the port reservations) lives in /run/mirelo-ci, a folder
# only root may write, never in a world-writable one.

set -euo pipefail

# ---------------------------------------------------------------------------
# recipes_init NAME
#   Makes $scratch, goes to the source folder ($source_dir), sets $recipe to
#   NAME for the messages, and installs the clean-up on EXIT. Also sets
#   $cache (kept across runs: MIRELO_CI_CACHE, by default /var/cache/mirelo-ci)
#   and $sim (the simulator in build/).
recipes_init()
{
    recipe=$1
    cd "$(dirname "${BASH_SOURCE[0]}")/../.."
    source_dir=$PWD
    cache=${MIRELO_CI_CACHE:-/var/cache/mirelo-ci}
    sim=$source_dir/build/mirelo-sim
    state=/run/mirelo-ci
    mkdir -m 0700 "$state" 2>/dev/null || true
    [[ ! -L $state && $(stat -c %u "$state") == 0 ]] || fail "$state is not root's own folder"
    scratch=$(mktemp -d)
    chmod 0755 "$scratch"
    trap recipes_cleanup EXIT
}

# say TEXT...
#   One line of the record, with the recipe's name in front.
say()
{
    echo "recipes/$recipe: $*"
}

# fail TEXT...
#   Says what failed on standard error and ends the script with status 1.
fail()
{
    echo "recipes/${recipe:-?}: FAIL: $*" >&2
    exit 1
}

# at_exit COMMAND...
#   Runs COMMAND when the script ends, after the servers are stopped; the
#   last one given runs first. A failing COMMAND does not stop the others.
declare -a exit_commands=()
at_exit()
{
    local quoted
    printf -v quoted '%q ' "$@"
    exit_commands+=("$quoted")
}

declare -A servers=()     # name -> pid of each background server
declare -A ports=()       # name -> port of each server started by start_listener
declare -a port_locks=()  # descriptors that hold this script's port reservations
recipes_cleanup()
{
    local status=$? pid i
    for pid in "${servers[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    for ((i = ${#exit_commands[@]} - 1; i >= 0; i--)); do
        eval "${exit_commands[i]}" || true
    done
    package_release
    rm -rf "$scratch"
    exit "$status"
}

# ---------------------------------------------------------------------------
# need_packages PACKAGE...
#   Installs those of the Debian packages that are missing (non-interactive,
#   waiting for another apt's lock).
need_packages()
{
    local package missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    if ((${#missing[@]})); then
        say "installing ${missing[*]}"
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
            --no-install-recommends "${missing[@]}"
    fi
}

# need_node_red
#   Node-RED from npm, pinned, installed once into the cache (copies running
#   at once install it one after the other), and a settings file for it in
#   its own user folder. Sets $node_red_version, $node_red (the installation)
#   and $user_dir (the folder, with settings.js: loopback only, no editor, no
#   installs, no telemetry; the port comes from the command line).
need_node_red()
{
    node_red_version=4.1.18
    node_red=$cache/node-red/$node_red_version
    mkdir -p "$cache/node-red"
    (
        flock 9
        if [[ $(jq -r .version "$node_red/node_modules/node-red/package.json" 2>/dev/null) != "$node_red_version" ]]; then
            say "installing node-red@$node_red_version into $node_red"
            rm -rf "$node_red.partial"
            mkdir -p "$node_red.partial"
            npm install --prefix "$node_red.partial" --no-audit --no-fund --omit=dev --loglevel=error \
                "node-red@$node_red_version"
            rm -rf "$node_red"
            mv "$node_red.partial" "$node_red"
        fi
    ) 9<"$cache/node-red"
    user_dir=$scratch/node-red
    mkdir -p "$user_dir"
    cat >"$user_dir/settings.js" <<SETTINGS
module.exports = {
    uiHost: "127.0.0.1",
    userDir: "$user_dir",
    flowFile: "flows.json",
    credentialSecret: false,
    disableEditor: true,
    editorTheme: { projects: { enabled: false } },
    externalModules: { autoInstall: false, palette: { allowInstall: false } },
    telemetry: { enabled: false },
    logging: { console: { level: "info", metrics: false, audit: false } },
};
SETTINGS
}

# need_build
#   Brings build/mirelo and build/mirelo-sim up to date with the source. Copies
#   running at once build one after the other.
need_build()
{
    mkdir -p build
    # shellcheck disable=SC2094 # the folder is only locked, never read
    (
        flock 9
        # Always through the build, which is a no-op when the binaries are
        # current: a tree built before the source changed must not test the
        # old program or the old simulator.
        cmake -S . -B build -DMIRELO_WERROR=ON >/dev/null
        cmake --build build -j "$(nproc)" --target mirelo mirelo-sim >/dev/null
    ) 9<build
}

# native_deb
#   Brings the native package in build-deb/ up to date with the source (a
#   no-op right after .ci/cross) and sets $deb to its path.
native_deb()
{
    mkdir -p build-deb
    # shellcheck disable=SC2094 # the folder is only locked, never read
    (
        flock 9
        cmake -S . -B build-deb -DMIRELO_WERROR=ON -DBUILD_TESTING=OFF >/dev/null
        cmake --build build-deb -j "$(nproc)" --target mirelo >/dev/null
        cd build-deb && cpack -G DEB >/dev/null
    ) 9<build-deb
    local found=(build-deb/mirelo_*_"$(dpkg --print-architecture)".deb)
    ((${#found[@]} == 1)) || fail "not one native package: ${found[*]}"
    deb=$source_dir/${found[0]}
}

# need_package
#   Makes sure the mirelo package is installed on this machine: the one that
#   is there already, or the native one (native_deb). Scripts that need it at
#   the same time share it: the last one to end purges it, and the user and
#   group mirelo, if a recipe installed it and they were not there before.
package_fd=
need_package()
{
    [[ -z $package_fd ]] || return 0
    exec {package_fd}>>"$state/package.lock"
    flock -x "$package_fd"
    if ! dpkg-query -W -f='${Status}' mirelo 2>/dev/null | grep -q "install ok installed"; then
        native_deb
        local made=()
        getent passwd mirelo >/dev/null || made+=(user)
        getent group mirelo >/dev/null || made+=(group)
        printf '%s\n' "${made[@]}" >"$state/package.installed"
        dpkg -i "$deb" >/dev/null
        say "installed $deb"
    fi
    [[ -x /usr/bin/mirelo ]] || fail "the mirelo package has no /usr/bin/mirelo"
    flock -s "$package_fd"
}
package_release()
{
    [[ -n $package_fd ]] || return 0
    exec {package_fd}>&-
    package_fd=
    local fd
    exec {fd}>>"$state/package.lock"
    # Only the last user gets the lock without waiting; the others leave it be.
    if flock -x -n "$fd" && [[ -f $state/package.installed ]]; then
        dpkg --purge mirelo >/dev/null || true
        if grep -qx user "$state/package.installed" && getent passwd mirelo >/dev/null; then
            userdel mirelo || true
        fi
        if grep -qx group "$state/package.installed" && getent group mirelo >/dev/null; then
            groupdel mirelo || true
        fi
        rm -f "$state/package.installed"
    fi
    exec {fd}>&-
}

# ---------------------------------------------------------------------------
# readme_block NAME
#   Prints what the README shows between <!-- BEGIN NAME --> and
#   <!-- END NAME -->, without the code fences.
readme_block()
{
    awk -v begin="<!-- BEGIN $1 -->" -v end="<!-- END $1 -->" '
        $0 == begin { inside = 1; next }
        $0 == end { inside = 0 }
        inside && !/^```/ { print }' "$source_dir/README.md"
}

# wait_for SECONDS COMMAND...
#   Runs COMMAND every 0.1 s until it succeeds; status 1 if it has not within
#   SECONDS seconds.
wait_for()
{
    local seconds=$1
    shift
    local tries=$((seconds * 10))
    until "$@"; do
        ((--tries > 0)) || return 1
        sleep 0.1
    done
}

# ---------------------------------------------------------------------------
# free_port VARIABLE
#   Sets VARIABLE to a TCP port of 127.0.0.1 that nothing listens on and that
#   no other copy of these scripts holds; it stays this script's (a lock in
#   $state/ports) until the script ends. Something outside these scripts may
#   still take it: start_listener then tries another. Not in $( ): the lock
#   would end with the subshell.
free_port()
{
    mkdir -p "$state/ports"
    local candidate fd
    while :; do
        candidate=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        exec {fd}>>"$state/ports/$candidate"
        if flock -x -n "$fd"; then
            port_locks+=("$fd")
            printf -v "$1" %s "$candidate"
            return 0
        fi
        exec {fd}>&-
    done
}

# start_server NAME COMMAND...
#   Starts COMMAND in the background as the server NAME (its pid in
#   servers[NAME]); it is stopped when the script ends, or by stop_server.
start_server()
{
    local name=$1
    shift
    "$@" &
    servers[$name]=$!
}

# stop_server NAME
#   Stops the server NAME and waits for it.
stop_server()
{
    kill "${servers[$1]}" 2>/dev/null || true
    wait "${servers[$1]}" 2>/dev/null || true
    unset "servers[$1]"
}

# start_listener NAME LOG COMMAND...
#   Starts COMMAND as the server NAME, its output in LOG, with each {PORT} in
#   its words replaced by a port from free_port, and waits up to 60 s until
#   that process (or one of its children) listens on 127.0.0.1:PORT. If the
#   port was taken meanwhile and the server ends, it tries another port, up to
#   five times. Sets ports[NAME]. Call it in the script itself, not in $( ):
#   the server must be the script's own child.
start_listener()
{
    local name=$1 log=$2
    shift 2
    local attempt port word words tries
    for attempt in 1 2 3 4 5; do
        free_port port
        words=()
        for word in "$@"; do
            words+=("${word//\{PORT\}/$port}")
        done
        start_server "$name" "${words[@]}" >"$log" 2>&1
        tries=600
        until listens "${servers[$name]}" "$port"; do
            kill -0 "${servers[$name]}" 2>/dev/null || break
            ((--tries > 0)) || {
                cat "$log" >&2
                fail "$name did not listen on 127.0.0.1:$port"
            }
            sleep 0.1
        done
        if kill -0 "${servers[$name]}" 2>/dev/null; then
            # shellcheck disable=SC2034 # read by the scripts
            ports[$name]=$port
            return 0
        fi
        wait "${servers[$name]}" || true
        unset "servers[$name]"
        say "$name ended before it listened on port $port (attempt $attempt), trying another"
    done
    cat "$log" >&2
    fail "$name could not listen on any port"
}

# listens PID PORT
#   Whether PID or a process below it listens on TCP 127.0.0.1:PORT.
listens()
{
    kill -0 "$1" 2>/dev/null || return 1
    local owner
    owner=$(ss -Hltnp "sport = :$2" | grep -o 'pid=[0-9]*' | cut -d= -f2) || return 1
    [[ -n $owner ]] || return 1
    local pid
    for pid in $owner; do
        while ((pid > 1)); do
            [[ $pid != "$1" ]] || return 0
            pid=$(awk '{ print $4 }' "/proc/$pid/stat" 2>/dev/null) || break
        done
    done
    return 1
}

# ---------------------------------------------------------------------------
# start_sim NAME LINK OPTION...
#   Starts the simulator as the server NAME on a pty linked as LINK, with the
#   simulator's OPTIONs, and waits until LINK is there.
start_sim()
{
    local name=$1 link=$2
    shift 2
    start_server "$name" "$sim" -l "$link" "$@" >/dev/null
    wait_for 5 test -e "$link" || fail "the simulator made no $link"
}

# ---------------------------------------------------------------------------
# bookworm_root
#   Prints the folder of a minimal Debian 12 with systemd, made once with
#   debootstrap and kept in $cache (copies running at once make it once).
bookworm_root()
{
    local root=$cache/bookworm-systemd
    mkdir -p "$cache"
    (
        flock 9
        if [[ ! -x $root/lib/systemd/systemd ]]; then
            say "making $root with debootstrap" >&2
            rm -rf "$root.partial"
            debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$root.partial" \
                http://deb.debian.org/debian >"$scratch/debootstrap.log" 2>&1 || {
                tail -20 "$scratch/debootstrap.log" >&2
                fail "debootstrap failed"
            }
            mv "$root.partial" "$root"
        fi
    ) 9<"$cache"
    echo "$root"
}

# boot_container FOLDER TEST [SECONDS]
#   Boots a throw-away overlay of bookworm_root under systemd-nspawn, with
#   FOLDER bound as /ci, and runs /ci/TEST there as a service once the system
#   is up; the container powers off when it ends. TEST's standard output goes
#   to FOLDER/TEST.log, printed here afterwards. Status 0 if TEST succeeded
#   within SECONDS (default 240), 1 otherwise (with the end of the boot log).
#   The container has no network of its own and a machine name of its own.
boot_container()
{
    local folder=$1 test=$2 seconds=${3:-240} lower live
    lower=$(bookworm_root) || return 1
    live=$(mktemp -d "$scratch/live.XXXXXX")
    mkdir -p "$live/upper" "$live/work" "$live/merged"
    mount -t overlay overlay -o "lowerdir=$lower,upperdir=$live/upper,workdir=$live/work" "$live/merged" ||
        return 1
    at_exit umount -lq "$live/merged"
    rm -f "$folder/result"
    cat >"$live/merged/etc/systemd/system/mirelo-ci-live.service" <<UNIT
[Unit]
Description=The recipe's test under this systemd
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/ci/$test
StandardOutput=file:/ci/$test.log
StandardError=inherit
ExecStopPost=/bin/sh -c 'echo "\$\$SERVICE_RESULT" >/ci/result; systemctl poweroff --no-block'
UNIT
    mkdir -p "$live/merged/etc/systemd/system/multi-user.target.wants"
    ln -s ../mirelo-ci-live.service "$live/merged/etc/systemd/system/multi-user.target.wants/"
    local status=0
    timeout "$seconds" systemd-nspawn --quiet --directory="$live/merged" \
        --machine="mirelo-ci-$recipe-$$-${live##*.}" \
        --keep-unit --register=no --private-network --console=passive \
        --bind="$folder:/ci" --boot </dev/null >"$live/boot.log" 2>&1 || status=$?
    umount "$live/merged" || true
    cat "$folder/$test.log" 2>/dev/null || true
    if [[ $(cat "$folder/result" 2>/dev/null) != success ]]; then
        tail -30 "$live/boot.log" >&2
        say "the test under systemd failed (systemd-nspawn status $status)" >&2
        return 1
    fi
}
