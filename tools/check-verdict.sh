#!/usr/bin/env bash
# Fails when an R CMD check log has an ERROR or a WARNING, or a note about
# compiled code that may terminate R or write to stdout/stderr.
log=${1:-rivulet.Rcheck/00check.log}
[ -f "$log" ] || { echo "check-verdict: no $log"; exit 1; }
status=0
# (A finding can also stand on a line of its own, " WARNING", after the
# check's name.)
if grep -qE '\.\.\. (ERROR|WARNING)$|^\* .*(ERROR|WARNING)$|^ ?(ERROR|WARNING)$' "$log"; then
  echo "check-verdict: R CMD check reported an ERROR or WARNING"; status=1
fi
if grep -qiE 'Compiled code should not call entry points' "$log"; then
  echo "check-verdict: compiled code calls exit/abort or writes to stdout/stderr"; status=1
fi
so=$(ls "$(dirname "$log")"/rivulet/libs/rivulet.so 2>/dev/null | head -1)
if [ -n "$so" ]; then
  bad=$(nm -u "$so" | grep -wE '(exit|_exit|abort|__assert_fail|printf|vprintf|puts|putchar|stdout|stderr)(@.*)?$|_ZSt4cout|_ZSt4cerr' || true)
  if [ -n "$bad" ]; then echo "check-verdict: rivulet.so uses: $bad"; status=1; fi
fi
[ $status = 0 ] && echo "check-verdict: no ERROR, no WARNING"
exit $status
