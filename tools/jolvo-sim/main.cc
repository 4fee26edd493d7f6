// jolvo-sim: makes and shows simulated machines.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "port/sim/builder.h"
#include "port/sim/machine.h"
#include "tools/jolvo-sim/show.h"

namespace fs = std::filesystem;

namespace {

// The product's install folder: the event text table and the settings file with the defaults,
// both generated from the server's built-in tables.
void add_install_files(sim::MachineBuilder& machine) {
  auto read = [](const std::string& name) {
    std::ifstream in(std::string(JOLVO_INSTALL_FILES_DIR) + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing generated install file " + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  machine.add_file("C:\\Program Files\\Tessaradisk\\l10n\\en-us.json", read("en-us.json"));
  machine.add_file("C:\\Program Files\\Tessaradisk\\conf\\jolvoserver.conf", read("jolvoserver.conf"));
}

}  // namespace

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
      sim::MachineBuilder machine = sim::MachineBuilder::default_machine();
      add_install_files(machine);
      machine.write(folder);
      std::cout << "created the default machine in " << folder << "\n";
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
