#!/bin/sh
# Builds the two libFuzzer targets with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a bounded time from the
# committed seeds. Ends with a plain "N passed, N failed" line.
#   FUZZ_SECONDS  seconds per target (default 30)
set -u
cd "$(dirname "$0")/../.."
out=build/fuzz
seconds=${FUZZ_SECONDS:-30}
rinc=$(R RHOME)/include
[ -d "$rinc" ] || rinc=/usr/share/R/include
mkdir -p "$out"

flags="-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc -I$rinc"
core="src/controller/PyControllerLaunch.cpp src/controller/PyControllerReadLine.cpp \
src/controller/PyControllerRequests.cpp src/controller/ResultLine.cpp \
src/controller/ValueBuffer.cpp src/platform/PlatformPosix.cpp tests/fuzz/ConsoleStandIn.cpp"

set -e
g++ -std=c++17 -O2 -o "$out/fuzz_child" tests/fuzz/fuzz_child.cpp
clang++ $flags -o "$out/fuzz_result_line" tests/fuzz/fuzz_result_line.cpp src/controller/ResultLine.cpp
# shellcheck disable=SC2086
clang++ $flags -DFUZZ_CHILD_PATH="\"$(pwd)/$out/fuzz_child\"" -o "$out/fuzz_reply_stream" \
  tests/fuzz/fuzz_reply_stream.cpp $core
set +e

passed=0
failed=0
for target in result_line reply_stream; do
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  echo "== fuzz_$target for ${seconds}s"
  if "$out/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
       -print_final_stats=0 "$corpus" "tests/fuzz/seeds/$target" >"$out/$target.log" 2>&1; then
    tail -n 1 "$out/$target.log"
    passed=$((passed + 1))
  else
    tail -n 40 "$out/$target.log"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
