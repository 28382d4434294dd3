#!/bin/sh
# The whole benchmark: builds what it needs under build/bench, measures the
# floors and our figures in one run, and writes the report (standard output,
# bench/results/latest.md, bench/results/throughput.png).
#   sh bench/run.sh            (make bench)
# PYTHON names the interpreter (default /usr/bin/python3).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH="$ROOT/bench"
OUT="$ROOT/build/bench"
RESULTS="$BENCH/results"
PYTHON=${PYTHON:-/usr/bin/python3}
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
WRAPPER="$ROOT/inst/python/pythonwrapperscript.py"
SIZES=1024,65536,1048576,16777216,67108864,268435456

mkdir -p "$OUT/rlib" "$OUT/Rlib" "$RESULTS"
RAW="$OUT/raw.tsv"
: >"$RAW"
step() { printf '%s  %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

step "building"
# The programs come from the one build graph (CMakeLists.txt); the core is
# built at -O2, as R builds the package.
cmake -S "$ROOT" -B "$OUT/cmake" -DTARNVEL_BENCH=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$OUT/cmake.log" 2>&1 &&
  cmake --build "$OUT/cmake" -j "$(nproc 2>/dev/null || echo 2)" \
    >>"$OUT/cmake.log" 2>&1 || { cat "$OUT/cmake.log"; exit 1; }
for program in floor_parent echo_child controller_bench request_count; do
  cp "$OUT/cmake/bench/$program" "$OUT/$program"
done
cp "$BENCH/rbench.c" "$OUT/rlib/rbench.c"
(cd "$OUT/rlib" && rm -f rbench.o rbench.so &&
  "$R" CMD SHLIB -o rbench.so rbench.c >shlib.log 2>&1) ||
  { cat "$OUT/rlib/shlib.log"; exit 1; }
# The package goes into a library of the benchmark's own, so installs run
# by the test targets meanwhile cannot swap it mid-run. R compiles inside
# src/, so this takes the same lock as `make install`.
mkdir -p "$ROOT/build"
flock "$ROOT/build/install.lock" sh -c "cd '$ROOT' && '$R' CMD INSTALL \
  --preclean --library='$OUT/Rlib' . >'$OUT/install.log' 2>&1; s=\$?; \
  rm -f src/*/*.o src/*.so; exit \$s" || { cat "$OUT/install.log"; exit 1; }

PYREAL=$(readlink -f "$(command -v "$PYTHON")")
PYVERSION=$("$PYTHON" -c 'import sys; print(sys.version.split()[0])')
{
  printf 'date\t%s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
  printf 'cores\t%s\n' "$(nproc)"
  printf 'cpu\t%s\n' "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  printf 'kernel\t%s\n' "$(uname -sr)"
  printf 'python\t%s\n' "$PYTHON"
  printf 'python_real\t%s\n' "$PYREAL"
  printf 'python_version\t%s\n' "$PYVERSION"
  printf 'r_version\t%s\n' "$("$RSCRIPT" -e 'cat(R.version.string)')"
} >"$OUT/meta.tsv"
step "interpreter: $PYTHON -> $PYREAL (Python $PYVERSION)"

step "pipe floor: C++ parent, C++ echo child"
"$OUT/floor_parent" pipe "" size "$SIZES" -- "$OUT/echo_child" >>"$RAW"
step "Python floor: C++ parent, least Python loop"
"$OUT/floor_parent" python pass name "$SIZES" -- \
  "$PYTHON" -u "$BENCH/python_floor.py" >>"$RAW"
step "controller: Google Benchmark against the wrapper script"
"$OUT/controller_bench" "$PYTHON" "$WRAPPER" \
  --benchmark_out="$OUT/controller.json" --benchmark_out_format=json \
  --benchmark_report_aggregates_only=true >"$OUT/controller.log" 2>&1 ||
  { cat "$OUT/controller.log"; exit 1; }
step "R: floor, requests, first request of an instance, target rounds"
R_LIBS="$OUT/Rlib" "$RSCRIPT" "$BENCH/r_bench.R" "$RAW" "$PYTHON" "$BENCH" \
  "$OUT" >"$OUT/r_bench.log" 2>&1 ||
  { cat "$OUT/r_bench.log"; exit 1; }
step "R: many instances at once (tasks, py_map, py_start)"
R_LIBS="$OUT/Rlib" "$RSCRIPT" "$BENCH/tasks_bench.R" "$RAW" "$PYTHON" "$BENCH" \
  "$OUT" >"$OUT/tasks_bench.log" 2>&1 || { cat "$OUT/tasks_bench.log"; exit 1; }
step "R: peak memory of a 256 MiB fetch"
R_LIBS="$OUT/Rlib" "$RSCRIPT" "$BENCH/peak_memory.R" "$RAW" "$PYTHON" \
  >"$OUT/peak_memory.log" 2>&1 || { cat "$OUT/peak_memory.log"; exit 1; }

TRACE=""
if command -v strace >/dev/null 2>&1; then
  step "system calls per request (strace)"
  strace -o "$OUT/requests.trace" \
    -e trace=read,write,readv,writev,poll,ppoll,select,epoll_wait,epoll_pwait,rt_sigprocmask,rt_sigpending,rt_sigtimedwait \
    "$OUT/request_count" "$PYTHON" "$WRAPPER" >"$OUT/request_fds.txt"
  TRACE="$OUT/requests.trace"
fi

step "report"
"$RSCRIPT" "$BENCH/report.R" "$OUT" "$RESULTS" "$TRACE"

step "values both ways, side by side with reticulate"
R_LIBS="$OUT/Rlib" "$RSCRIPT" "$BENCH/values_bench.R" "$RESULTS" "$PYTHON" \
  "$OUT" 2>"$OUT/values_bench.log" || { cat "$OUT/values_bench.log"; exit 1; }
