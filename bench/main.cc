// jolvo_bench [ROUNDS [TEXT]]: every figure (or those whose name holds TEXT) against its baseline,
// side by side; prints, never judges.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "jolvoserver/platform/log.h"
#include "bench/figures.h"

int main(int argc, char** argv) {
  // The drives' bring-up and teardown lines would bury the figures.
  jolvo_log()->set_level(spdlog::level::warn);
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  if (rounds < 1) rounds = 15;
  std::printf("cores: %u, rounds: %d; median +- half the interquartile range\n",
              std::thread::hardware_concurrency(), rounds);
  std::vector<bench::Figure> figures = bench::all_figures();
  if (argc > 2) std::erase_if(figures, [&](const bench::Figure& f) { return f.name.find(argv[2]) == std::string::npos; });
  bench::run_figures(figures, rounds, stdout);
  return 0;
}
