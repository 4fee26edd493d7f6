// The parts of jolvo_stress: what each is given and what it reports.
#pragma once

#include <string>

namespace stress {

struct Options {
  int kills = 1000;      // part a: kills of the saving child
  int fault_steps = 0;   // part c: driver commands failed per operation (0: every one)
  int server_kills = 50;  // part d: kills of the running server
  int full_rounds = 10;   // part e: rounds of the loop with the file system refusing writes
  unsigned seed = 0;
  std::string part = "all";  // or the letters of the parts to run ("ac")
};

struct Tally {
  int passed = 0;
  int failed = 0;
};

// Part b: concurrent clients and open change streams against jolvo_server, then its stop.
Tally load(const Options& o);
// Part c: a driver failure at each step of DG create, VD create and PD replace.
Tally driver_faults(const Options& o);
// Part d: the running server killed during DG and VD operations and a rebuild.
Tally server_kills(const Options& o);
// Part e: the same loop while the configuration file's writes are refused now and then.
Tally disk_full(const Options& o);

}  // namespace stress
