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
