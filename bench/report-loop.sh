#!/bin/sh
# What a user would run instead of the daemon: a POSIX sh loop that takes the first IPv4
# address that is not loopback from `ip -4 -o addr` and publishes it retained with
# mosquitto_pub, then sleeps.
#
#   HOST=name PERIOD=60 sh report-loop.sh          reports on host/$HOST for ever
#   HOST=name PERIOD=0.002 COUNT=300 sh report-loop.sh
#                                                 COUNT reports, then one line of figures
#                                                 from /proc/$$/stat: the CPU time of the
#                                                 shell and of every program it ran, in
#                                                 clock ticks, over those reports
#   CAFILE=ca.pem BROKER=localhost PORT=8883 ...  publishes over TLS, trusting the CA in
#                                                 CAFILE (one handshake per report)
#
# The address is picked out of the words of `ip` by the shell itself, so a report starts only
# the processes it cannot do without: ip, mosquitto_pub and sleep.

: "${HOST:=}" "${PERIOD:=60}" "${COUNT:=0}" "${BROKER:=127.0.0.1}" "${PORT:=1883}" "${CAFILE:=}"

report() {
  addr=
  set -f
  # shellcheck disable=SC2046 # the words of ip's output are wanted
  set -- $(ip -4 -o addr)
  set +f
  while [ $# -gt 1 ]; do
    if [ "$1" = inet ]; then
      case $2 in
        127.*) ;;
        *) addr=${2%%/*}; break ;;
      esac
    fi
    shift
  done
  [ -n "$addr" ] || return 1
  if [ -n "$CAFILE" ]; then
    mosquitto_pub -h "$BROKER" -p "$PORT" --cafile "$CAFILE" -r -t "host/$HOST" -m "$addr"
  else
    mosquitto_pub -h "$BROKER" -p "$PORT" -r -t "host/$HOST" -m "$addr"
  fi
}

# User and system time of the shell and of its waited-for children, in clock ticks.
cpu_ticks() {
  read -r stat < /proc/$$/stat
  set -- ${stat##*) }
  shift 11
  echo $(($1 + $2 + $3 + $4))
}

if [ "$COUNT" -gt 0 ]; then
  before=$(cpu_ticks)
  i=0
  while [ "$i" -lt "$COUNT" ]; do
    report
    sleep "$PERIOD"
    i=$((i + 1))
  done
  after=$(cpu_ticks)
  echo "reports=$COUNT cpu_ticks=$((after - before))"
else
  while :; do
    report
    sleep "$PERIOD"
  done
fi
