// jolvo-sim: makes and shows simulated machines.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "port/sim/builder.h"
#include "port/sim/control.h"
#include "port/sim/control_args.h"
#include "port/sim/machine.h"
#include "port/sim/opal_tper.h"
#include "port/sim/pci_space.h"
#include "tools/jolvo-sim/pd_drive.h"
#include "tools/jolvo-sim/show.h"
#include "tools/jolvo-sim/storage_verbs.h"

namespace fs = std::filesystem;

namespace {

// key=value arguments into a control request; values are JSON where they parse as such.
bool add_arguments(sim::json& request, const std::vector<std::string>& args) {
  // The pairs are taken in the order given, so a key given twice keeps its last value, and the
  // first bad argument ends the whole request before anything is sent.
  for (const auto& a : args) {
    // Only the first '=' splits, so a value may hold more of them: `a=b=c` gives key `a` and value
    // `b=c`. An '=' at position 0 would leave an empty key and is refused.
    auto eq = a.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::cerr << "jolvo-sim: argument " << a << " is not key=value\n";
      return false;
    }
    std::string key = a.substr(0, eq), value = a.substr(eq + 1);
    // The request carries the module and the verb under these names: an argument must not replace them.
    if (key == "module" || key == "verb") {
      std::cerr << "jolvo-sim: " << key << " is not an argument name (the module and the verb come first)\n";
      return false;
    }
    // Parsed with exceptions off, so text that is not JSON comes back as discarded and is kept as
    // a plain string: `pd=3` gives the number 3, `id=nvme0` the string "nvme0". To send the digits
    // as a string, the value itself must carry the JSON quotes.
    sim::json v = sim::json::parse(value, nullptr, false);
    request[key] = v.is_discarded() ? sim::json(value) : v;
  }
  return true;
}

// Returns the exit code of the process: 0 with the result on stdout, 1 with the reason on stderr.
// Looking for a server first gives the usual mistake its own message; what control_request throws
// goes on to main's handler.
int send_request(const std::string& folder, const sim::json& request) {
  if (!sim::machine_served(folder)) {
    std::cerr << "jolvo-sim: no running server serves the machine in " << folder << "\n";
    return 1;
  }
  sim::json reply = sim::control_request(folder, request);
  // A reply without "ok" counts as a refusal, and one without "error" is reported as "refused".
  if (!reply.value("ok", false)) {
    std::cerr << "jolvo-sim: " << reply.value("error", std::string("refused")) << "\n";
    return 1;
  }
  std::cout << reply["result"].dump(2) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Makes and shows simulated machines for jolvo_server and jolvoctl.\n"
               "The machine folder is $JOLVO_MACHINE, else $XDG_DATA_HOME/jolvo/machine,\n"
               "else $HOME/.local/share/jolvo/machine; without any of them it stops. A folder\n"
               "that another user owns or may write to is refused for a change."};
  app.require_subcommand(1);
  // Subcommands take this setting over when they are created, so it has to come before the first
  // add_subcommand. It lets `-m` stand after the subcommand as well as before it.
  app.fallthrough();
  // CLI11 keeps references to this and the other option variables below and fills them during the
  // parse, so they must live in main's scope until then.
  std::string folder;
  app.add_option("-m,--machine", folder, "machine folder (overrides the environment)");

  bool force = false;
  auto* init = app.add_subcommand("init", "create the default machine");
  jolvo_sim::StorageVerbs storage_verbs = jolvo_sim::add_storage_verbs(app);
  init->add_flag("-f,--force", force, "replace an existing machine");

  bool as_json = false;
  auto* show = app.add_subcommand("show", "show what the machine holds");
  show->add_flag("--json", as_json, "print machine.json");

  std::string gpu_verb;
  std::vector<std::string> gpu_args;
  auto* gpu = app.add_subcommand("gpu", "script the GPU of a running server (status, fail-pd, dma-errors, cc-events dg=,\n"
                                        "printf, assert, clear-assert, fail-launch kernel=, hang, speed);\n"
                                        "arguments as key=value, values in JSON; pd=N of fail-pd and dma-errors is the PD ID\n"
                                        "as `jolvoctl list pd` shows it, sent as the driver's number of that PD's drive\n"
                                        "(`jolvo-sim live gpu fail-pd pd=N` takes the driver's number itself)");
  gpu->add_option("verb", gpu_verb, "what the GPU does")->required();
  gpu->add_option("args", gpu_args, "key=value arguments, e.g. pd=3 state=3");
  std::string live_module, live_verb;
  std::vector<std::string> live_args;
  auto* live = app.add_subcommand("live", "change the machine of a running server: MODULE VERB key=value...\n"
                                          "(modules storage, kernel_driver, faults, opal, pci_space, gpu, services;\n"
                                          "`jolvo-sim live MODULE help` lists a module's verbs)");
  live->add_option("module", live_module, "the part of the machine")->required();
  live->add_option("verb", live_verb, "what it does")->required();
  live->add_option("args", live_args, "key=value arguments, values in JSON");
  // Self-encrypting namespaces (on the machine's file: a stopped machine).
  auto* sed = app.add_subcommand("sed", "self-encrypting namespaces");
  sed->require_subcommand(1);
  // The sed subcommands share this id; that works because exactly one of them can be parsed in a
  // run.
  std::string sed_id, sed_key;
  // `--opal1` writes straight into the spec. The key and the two inverted flags are copied into it
  // after the parse, once `enable` is known to be the command.
  sim::OpalSpec sed_spec;
  bool sed_unlocked = false, sed_no_opal2 = false;
  auto* sed_enable = sed->add_subcommand("enable", "make a controller's namespace self-encrypting with a key");
  sed_enable->add_option("id", sed_id, "controller id (nvme0, ...)")->required();
  sed_enable->add_option("--key", sed_key, "the SED key the Admin1 PIN is derived from")->required();
  sed_enable->add_flag("--opal1", sed_spec.opal1, "advertise Opal SSC 1.0 as well");
  sed_enable->add_flag("--no-opal2", sed_no_opal2, "do not advertise Opal SSC 2.0");
  sed_enable->add_flag("--unlocked", sed_unlocked, "start with the global range unlocked");
  auto* sed_lock = sed->add_subcommand("lock", "lock the global range, as a power cycle does");
  sed_lock->add_option("id", sed_id, "controller id")->required();
  auto* sed_disable = sed->add_subcommand("disable", "make the namespace an ordinary one again");
  sed_disable->add_option("id", sed_id, "controller id")->required();
  auto* sed_show = sed->add_subcommand("show", "show the self-encrypting namespaces");

  // Returns from main by itself on a bad command line and after printing help, so the code below
  // can rely on one parsed subcommand and on the required options being there.
  CLI11_PARSE(app, argc, argv);

  try {
    // Inside the try because finding the default folder can fail too; that then ends as a one-line
    // message with exit code 1.
    if (folder.empty()) folder = sim::Machine::default_folder();
    if (init->parsed()) {
      // Before anything is removed or made there; from then on the folder judged, so that no link on
      // the way is read again.
      folder = sim::judge_machine_folder(folder);
      // Asked before the --force branch, so that even a forced init does not delete the files of a
      // machine in use.
      if (sim::machine_served(folder)) {
        std::cerr << "jolvo-sim: a running server serves the machine in " << folder << "; stop it before replacing it\n";
        return 1;
      }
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
    // The storage verbs answer with their exit code, 0 or 1, or with -1 when none of them was
    // parsed. Testing for >= 0 therefore also ends the run after a successful verb.
    if (int rc = jolvo_sim::run_storage_verbs(storage_verbs, folder); rc >= 0) return rc;
    if (gpu->parsed() || live->parsed()) {
      // `gpu VERB` is `live gpu VERB` with the module filled in; both build the same request and
      // share the code below, apart from the translation of the PD ID.
      sim::json request = {{"module", gpu->parsed() ? "gpu" : live_module},
                           {"verb", gpu->parsed() ? gpu_verb : live_verb}};
      if (!add_arguments(request, gpu->parsed() ? gpu_args : live_args)) return 1;
      // The GPU reports a drive by the driver's number; the user names it by its PD ID.
      if (gpu->parsed() && (gpu_verb == "fail-pd" || gpu_verb == "dma-errors") && request.contains("pd") &&
          sim::machine_served(folder)) {
        const int pd_id = *sim::integer_arg<int>(request, "pd", 0, 31);
        // For example, if PD 3 is the driver's drive 5, the request leaves with pd=5. When the PD
        // has no drive number this throws, and nothing is sent to the GPU.
        request["pd"] = jolvo_sim::driver_drive_of_pd(folder, pd_id, std::cout);
        // What the GPU says of the drive names it as the user did.
        if (gpu_verb == "fail-pd") request["pd_id"] = pd_id;
      }
      return send_request(folder, request);
    }
    if (sed->parsed()) {
      if (!sim::machine_exists(folder)) {
        std::cerr << "jolvo-sim: no machine in " << folder << " (run `jolvo-sim init`)\n";
        return 1;
      }
      if (sed_show->parsed()) {
        // Showing only reads the file, so it comes before the check for a running server and works
        // beside one.
        sim::json state = sim::read_machine_file(folder);
        sim::check_machine_state(folder, state);
        for (auto& n : state.value("nvme", sim::json::array())) {
          if (!n.contains("opal")) continue;
          const auto& o = n["opal"];
          // With both versions this prints "Opal 2 + Opal 1", with one only that one. A range
          // locked for reading or for writing alone already counts as "locked".
          std::cout << n.value("id", "") << ": " << (o.value("opal2", false) ? "Opal 2" : "")
                    << (o.value("opal1", false) ? (o.value("opal2", false) ? " + Opal 1" : "Opal 1") : "")
                    << ", locking " << (o.value("locking_enabled", false) ? "enabled" : "disabled") << ", "
                    << (o.value("read_locked", false) || o.value("write_locked", false) ? "locked" : "unlocked")
                    << "\n";
        }
        return 0;
      }
      if (jolvo_sim::refuse_if_served(folder, "sed")) return 1;
      // Set by the callback below through its reference capture; it carries the outcome out of the
      // file update.
      bool found = false;
      if (sed_enable->parsed()) {
        sed_spec.key = sed_key;
        // Without any flags the namespace advertises Opal 2 and starts locked; both flags switch a
        // default off.
        sed_spec.opal2 = !sed_no_opal2;
        sed_spec.locked = !sed_unlocked;
      }
      try {
        // The callback edits the state in memory. MachineServed is caught right here, because the
        // outer handler would print only its text and not the advice of refuse_if_served.
        sim::update_stopped_machine_file(folder, [&](sim::json& state) {
          if (sed_enable->parsed()) found = sim::set_sed(state, sed_id, sed_spec);
          else if (sed_lock->parsed()) found = sim::set_sed_locked(state, sed_id, true);
          else found = sim::clear_sed(state, sed_id);
        });
      } catch (const sim::MachineServed&) {
        jolvo_sim::refuse_if_served(folder, "sed");  // a server started after the first look
        return 1;
      }
      // The same false has two meanings: `enable` did not find the controller, while `lock` and
      // `disable` found no self-encrypting namespace under that id.
      if (!found) {
        std::cerr << "jolvo-sim: " << sed_id << (sed_enable->parsed() ? " is not a controller of this machine\n"
                                                                       : " is not self-encrypting\n");
        return 1;
      }
      std::cout << sed_id << (sed_enable->parsed() ? " is self-encrypting" : sed_lock->parsed() ? " is locked" : " is no longer self-encrypting") << "\n";
      return 0;
    }
    if (show->parsed()) {
      if (!sim::machine_exists(folder)) {
        std::cerr << "jolvo-sim: no machine in " << folder << " (run `jolvo-sim init`)\n";
        return 1;
      }
      // The same check as the server's load: a bad file is said in one line, not shown in part.
      sim::json state = sim::read_machine_file(folder);
      sim::check_machine_state(folder, state);
      // Leaves before any server is asked, so the JSON is what the file holds, with no live LED
      // state mixed in.
      if (as_json) {
        std::cout << state.dump(2) << "\n";
        return 0;
      }
      jolvo_sim::print_machine(std::cout, folder, state);
      // A running server's registers and BMC, else the machine as it starts.
      sim::json leds, bays = sim::json::array();
      // Hides the `live` subcommand pointer declared above for the rest of this block.
      bool live = false;
      try {
        sim::json l = sim::control_request(folder, {{"module", "pci_space"}, {"verb", "leds"}});
        sim::json b = sim::control_request(folder, {{"module", "bmc"}, {"verb", "state"}});
        // Both replies must be good before either is used, so the two tables come from one source.
        // A std::runtime_error from either request is swallowed and leads to the fallback below.
        if (l.value("ok", false) && b.value("ok", false)) {
          leds = l["result"];
          bays = b["result"];
          live = true;
        }
      } catch (const std::runtime_error&) {
      }
      // The slot LEDs are worked out from the file's state instead. There is no such source for
      // the BMC, so `bays` stays an empty array and its table says "none".
      if (!live) {
        sim::PciSpace pci;
        pci.load_state(state);
        leds = sim::slot_leds(pci, state);
      }
      jolvo_sim::print_leds(std::cout, leds, bays, live);
      return 0;
    }
  } catch (const std::exception& e) {
    // Whatever the branches above did not handle themselves ends here, including failures of the
    // file system and of the PD lookup.
    std::cerr << "jolvo-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
