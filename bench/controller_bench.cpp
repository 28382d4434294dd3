// The controller on its own against the real wrapper script: exec("pass")
// and getVariable of str values from 8 bytes to 256 MiB. Linked with a
// host of its own (tests/support/PollingHost.h), so no libR is involved.
//   controller_bench <python> <wrapper script> [Google Benchmark flags]
// Its host asks for interrupts as the module's does, so each request takes
// the same waiting path as under R.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "PollingHost.h"
#include "controller/PyController.h"

namespace {

tarnvel::PyController *g_controller = nullptr;
tarnvel::ValueBuffer g_buffer;
long long g_bound = -1; // size of the str bound to `v` in the child

void bindValue(benchmark::State &state, long long size) {
  if (g_bound == size)
    return;
  if (!g_controller->exec("v = 'x' * " + std::to_string(size)))
    state.SkipWithError(g_controller->lastError().c_str());
  g_bound = size;
}

void BM_exec_pass(benchmark::State &state) {
  const std::string code = "pass";
  for (auto _ : state) {
    if (!g_controller->exec(code)) {
      state.SkipWithError(g_controller->lastError().c_str());
      break;
    }
  }
}

void BM_getVariable(benchmark::State &state) {
  const long long size = state.range(0);
  bindValue(state, size);
  const std::string name = "v";
  for (auto _ : state) {
    if (!g_controller->getVariable(name, g_buffer) ||
        g_buffer.size() != static_cast<std::size_t>(size) + 1) {
      state.SkipWithError("getVariable failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * size);
}

double minimum(const std::vector<double> &v) {
  return *std::min_element(v.begin(), v.end());
}
double maximum(const std::vector<double> &v) {
  return *std::max_element(v.begin(), v.end());
}

} // namespace

BENCHMARK(BM_exec_pass)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(15)
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum);

BENCHMARK(BM_getVariable)
    ->UseRealTime()
    ->MinTime(0.25)
    ->Repetitions(9)
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum)
    ->Arg(8)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Arg(64 << 20)
    ->Arg(256 << 20);

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: controller_bench <python> <script> ...\n");
    return 2;
  }
  tarnvel::test::PollingHost host;
  tarnvel::PyController controller("bench", {argv[1], argv[2]}, host);
  if (!controller.checkRunning()) {
    std::fprintf(stderr, "controller_bench: %s\n",
                 controller.lastError().c_str());
    return 1;
  }
  g_controller = &controller;
  argv[2] = argv[0];
  int rest = argc - 2;
  benchmark::Initialize(&rest, argv + 2);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
