// jolvo_bench [ROUNDS]: every figure against its baseline, side by side; prints, never judges.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "jolvoserver/platform/log.h"
#include "bench/figures.h"

int main(int argc, char** argv) {
  // The drives' bring-up and teardown lines would bury the figures.
  jolvo_log()->set_level(spdlog::level::warn);
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  if (rounds < 1) rounds = 15;
  std::printf("cores: %u, rounds: %d; median +- half the interquartile range\n",
              std::thread::hardware_concurrency(), rounds);
  bench::run_figures(bench::all_figures(), rounds, stdout);
  return 0;
}
