# shellcheck shell=bash
# Sourced by the two-program scripts. quiet_options PORT prints the
# <options> lines of a program that listens on loopback at PORT and reaches
# nothing outside: no discovery, relays, port mapping, browser, usage
# reports or upgrades, and reconnects to its peer every 5 seconds.
quiet_options() {
  cat <<EOF2
    <listenAddress>tcp://127.0.0.1:$1</listenAddress>
    <globalAnnounceEnabled>false</globalAnnounceEnabled>
    <localAnnounceEnabled>false</localAnnounceEnabled>
    <relaysEnabled>false</relaysEnabled>
    <natEnabled>false</natEnabled>
    <startBrowser>false</startBrowser>
    <urAccepted>-1</urAccepted>
    <autoUpgradeIntervalH>0</autoUpgradeIntervalH>
    <reconnectionIntervalS>5</reconnectionIntervalS>
EOF2
}

# enter_loopback_netns "$0" "$@": where the machine allows an unprivileged
# network namespace, runs the calling script again inside one that holds
# only loopback and never returns; returns 0 when already inside one, 1 when
# none can be made.
enter_loopback_netns() {
  [ -n "${E2E_IN_NETNS:-}" ] && return 0
  command -v ip >/dev/null && unshare --user --map-root-user --net true 2>/dev/null || return 1
  exec env E2E_IN_NETNS=1 unshare --user --map-root-user --net \
    bash -c 'ip link set lo up && exec bash "$0" "$@"' "$@"
}
