// jolvo-sim: makes and shows simulated machines.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "port/sim/builder.h"
#include "port/sim/control.h"
#include "port/sim/machine.h"
#include "tools/jolvo-sim/show.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  CLI::App app{"Makes and shows simulated machines for jolvo_server and jolvoctl.\n"
               "The machine folder is $JOLVO_MACHINE, else $XDG_DATA_HOME/jolvo/machine,\n"
               "else ~/.local/share/jolvo/machine."};
  app.require_subcommand(1);
  app.fallthrough();
  std::string folder;
  app.add_option("-m,--machine", folder, "machine folder (overrides the environment)");

  bool force = false;
  auto* init = app.add_subcommand("init", "create the default machine");
  init->add_flag("-f,--force", force, "replace an existing machine");

  bool as_json = false;
  auto* show = app.add_subcommand("show", "show what the machine holds");
  show->add_flag("--json", as_json, "print machine.json");

  std::string gpu_verb;
  std::vector<std::string> gpu_args;
  auto* gpu = app.add_subcommand("gpu", "script the GPU of a running server (status, fail-pd, dma-errors, cc-events,\n"
                                        "printf, assert, hang, speed); arguments as key=value, values in JSON");
  gpu->add_option("verb", gpu_verb, "what the GPU does")->required();
  gpu->add_option("args", gpu_args, "key=value arguments, e.g. pd=3 state=3");

  CLI11_PARSE(app, argc, argv);
  if (folder.empty()) folder = sim::Machine::default_folder();

  try {
    if (init->parsed()) {
      if (sim::machine_exists(folder)) {
        if (!force) {
          std::cerr << "jolvo-sim: a machine exists in " << folder << " (use --force to replace it)\n";
          return 1;
        }
        // Replace whole: stale backing files must not survive into the new machine.
        fs::remove_all(folder);
      }
      sim::MachineBuilder::default_machine().write(folder);
      std::cout << "created the default machine in " << folder << "\n";
      return 0;
    }
    if (gpu->parsed()) {
      sim::json request = {{"module", "gpu"}, {"verb", gpu_verb}};
      for (const auto& a : gpu_args) {
        auto eq = a.find('=');
        if (eq == std::string::npos || eq == 0) {
          std::cerr << "jolvo-sim: argument " << a << " is not key=value\n";
          return 1;
        }
        std::string key = a.substr(0, eq), value = a.substr(eq + 1);
        sim::json v = sim::json::parse(value, nullptr, false);
        request[key] = v.is_discarded() ? sim::json(value) : v;
      }
      sim::json reply = sim::control_request(folder, request);
      if (!reply.value("ok", false)) {
        std::cerr << "jolvo-sim: " << reply.value("error", std::string("refused")) << "\n";
        return 1;
      }
      std::cout << reply["result"].dump(2) << "\n";
      return 0;
    }
    if (show->parsed()) {
      if (!sim::machine_exists(folder)) {
        std::cerr << "jolvo-sim: no machine in " << folder << " (run `jolvo-sim init`)\n";
        return 1;
      }
      sim::json state = sim::read_machine_file(folder);
      if (as_json) std::cout << state.dump(2) << "\n";
      else jolvo_sim::print_machine(std::cout, folder, state);
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "jolvo-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
