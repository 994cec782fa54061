#!/bin/sh
# scripts/fuzz without clang fails unless told to skip, and reads its arguments as its
# usage says; nothing here builds. Each case: status, text expected, then the command.
cd "$(dirname "$0")/../.." || exit 1
export RS485_FUZZ_CXX=/nonexistent/clang++
unset RS485_FUZZ_OPTIONAL
failed=0
check() {
  want_status=$1 want_text=$2
  shift 2
  out=$("$@" 2>&1)
  status=$?
  if [ "$status" -ne "$want_status" ] || ! printf '%s' "$out" | grep -qF -- "$want_text"; then
    echo "FAILED: $* -> status $status (want $want_status), output:"
    printf '%s\n' "$out" | sed 's/^/  /'
    failed=1
  fi
}
check 1 "cannot fuzz: /nonexistent/clang++" scripts/fuzz
check 1 "cannot fuzz" scripts/fuzz 30
check 1 "cannot fuzz" scripts/fuzz line_decoder
check 1 "cannot fuzz" scripts/fuzz 5 line_decoder packet
check 1 "cannot fuzz" scripts/fuzz --runs 100 line_decoder
check 0 "skipped" env RS485_FUZZ_OPTIONAL=1 scripts/fuzz line_decoder
check 2 "unknown target 'no_such_target'" scripts/fuzz no_such_target
check 2 "unknown target '30s'" scripts/fuzz 30s
check 2 "unknown target 'no_such_target'" scripts/fuzz 5 line_decoder no_such_target
check 2 "unknown target 'no_such_target'" scripts/fuzz --runs 10 no_such_target
check 2 "--runs needs a number" scripts/fuzz --runs
check 2 "'line_decoder' is not a whole number" scripts/fuzz --runs line_decoder
check 2 "SECONDS must be above 0" scripts/fuzz 0
check 2 "unknown option '-runs=5'" scripts/fuzz -runs=5
check 0 "hub_relay" scripts/fuzz --list
exit $failed
