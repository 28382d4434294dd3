#!/bin/sh
# Names the tests of the last ctest run in a build folder that failed and
# then passed when ctest ran them again (--repeat until-pass:N), so a test
# that needed its retry shows in the suite's summary instead of passing
# unseen:
#   Retried (flaky): <name> <name> ...
# or "Retried: none". ctest writes every attempt to Testing/Temporary/
# LastTest.log: an "<i>/<n> Test: <name>" line opens it and a "Test Passed."
# or "Test Failed." line ends it. A test whose every attempt failed is in
# ctest's own list of failures and not repeated here.
#   sh tools/ctest-retries.sh <ctest build folder>
set -u

log="${1:?usage: ctest-retries.sh <ctest build folder>}/Testing/Temporary/LastTest.log"
if [ ! -f "$log" ]; then
  echo "Retried: unknown (no $log)"
  exit 0
fi

awk '
  /^[0-9]+\/[0-9]+ Test: / {
    name = $0
    sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
    if (!(name in runs))
      order[++count] = name
    runs[name]++
    next
  }
  /^Test Passed\./ { if (name != "") last[name] = "passed"; name = ""; next }
  /^Test Failed\./ { if (name != "") last[name] = "failed"; name = ""; next }
  END {
    flaky = ""
    for (i = 1; i <= count; i++) {
      n = order[i]
      if (runs[n] > 1 && last[n] == "passed")
        flaky = flaky " " n
    }
    if (flaky == "")
      print "Retried: none"
    else
      print "Retried (flaky):" flaky
  }
' "$log"
