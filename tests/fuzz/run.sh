#!/bin/sh
# Builds the libFuzzer targets with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a bounded time from the
# committed seeds. Ends with a plain "N passed, N failed" line in every case,
# a failed build included.
#   FUZZ_SECONDS  seconds per target (default 30)
set -u
cd "$(dirname "$0")/../.."
out=build/fuzz
seconds=${FUZZ_SECONDS:-30}
targets="result_line reply_stream value_reader"
mkdir -p "$out"

if ! { cmake -S . -B "$out" -DTARNVEL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
         -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$out/configure.log" 2>&1 &&
       cmake --build "$out" -j "$(nproc 2>/dev/null || echo 2)" \
         --target fuzz_result_line fuzz_reply_stream fuzz_value_reader >"$out/build.log" 2>&1; }; then
  cat "$out/configure.log" "$out/build.log" 2>/dev/null | tail -n 40
  echo "the fuzz targets did not build"
  echo "0 passed, 3 failed"
  exit 1
fi

passed=0
failed=0
for target in $targets; do
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  echo "== fuzz_$target for ${seconds}s"
  if "$out/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=4096 -print_final_stats=0 "$corpus" \
       "tests/fuzz/seeds/$target" >"$out/$target.log" 2>&1; then
    tail -n 1 "$out/$target.log"
    passed=$((passed + 1))
  else
    tail -n 40 "$out/$target.log"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
