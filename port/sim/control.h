// The control channel of a live machine: while a process owns the machine (a running server),
// it serves <machine>/control.sock, so that `jolvo-sim` changes the live machine instead of the
// file. Requests and replies are one JSON object per line:
//   {"module": "gpu", "verb": "fail-pd", "pd": 3, "state": 3}
//   {"ok": true, "result": ...}  or  {"ok": false, "error": "..."}
// Each request goes to the module's Module::control(verb, args).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

using json = nlohmann::json;

class Machine;
// Starts serving <machine>/control.sock (idempotent); false when the socket cannot be made.
// Machine::serve() calls it once it holds the server lock, so a socket left by a killed server
// is replaced.
bool start_control_channel(Machine& machine);
bool control_serving();

// Sends one request to the process serving `folder`; throws std::runtime_error when none does.
json control_request(const std::string& folder, const json& request);

class Module;
std::unique_ptr<Module> make_control_module();  // listed last in make_modules()

}  // namespace sim
