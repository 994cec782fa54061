#!/usr/bin/env bash
# The bash completion of rs485bus, against the built program: commands, options
# read from its help, values of an option, bus names from the runtime folder.
# Usage: completion_test.sh COMPLETION_FILE RS485BUS
set -euo pipefail
source "$1"
bus=$2
run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
mkdir -m 0700 "$run/rs485"
touch "$run/rs485/lab.sock" "$run/rs485/lab.lock" "$run/rs485/bench-2.sock"
export XDG_RUNTIME_DIR=$run

status=0
# complete WORDS... EXPECTED: completes the last word of WORDS, expects EXPECTED.
check() {
  local expected=${*: -1}
  COMP_WORDS=("$bus" "${@:1:$#-1}")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _rs485bus
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  got=${got% }
  if [ "$got" != "$expected" ]; then
    echo "FAILED: rs485bus ${*:1:$#-1}<TAB>: got '$got', expected '$expected'"
    status=1
  fi
}
check mon "monitor"
check ""  "--help --version bridge extcap fault help list monitor pty serve timeline version"
check help ti "timeline"
check monitor --fr "--frame"
check monitor --frame m "modbus"
check serve lab --tcp- "--tcp-format --tcp-idle --tcp-max --tcp-rate"
check monitor "" "bench-2 lab"
check pty l "lab"
check fault b "bench-2"
check list "" "bench-2 lab"
check list --j "--json"
check timeline bus.log --f "--format --from"
check timeline bus.log --from "" ""
[ $status -eq 0 ] && echo "completion: every case passed"
exit $status
