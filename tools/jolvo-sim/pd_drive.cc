#include "tools/jolvo-sim/pd_drive.h"

#include <stdexcept>

#include "jolvoapi_private.pb.h"
#include "port/sim/control.h"
#include "port/sim/folder_file.h"
#include "port/sim/paths.h"
#include "schema/jvapi_text.h"

namespace jolvo_sim {

namespace {

constexpr const char* kConfigFile = "C:\\Program Files\\Tessaradisk\\conf\\jolvo.conf";

// The server's configuration as it saved it last (each save replaces the whole file).
jvapi::JolvoConfig read_server_config(const std::string& folder) {
  const std::string path = sim::resolve_path_in(folder, kConfigFile).path;
  // The machine may be another user's, who may have put a link or a FIFO there.
  const std::string bytes = sim::read_folder_file(path, "the server's configuration", sim::kConfigFileLimit);
  jvapi::JolvoConfig config;
  // Leniently, as the server reads it: a text that is not UTF-8 does not make it unreadable.
  if (!jvapi::parse_lenient(config, bytes))
    throw std::runtime_error("cannot read the server's configuration " + path + ": not a configuration file");
  return config;
}

}  // namespace

int driver_drive_of_pd(const std::string& folder, int pd_id, std::ostream& out) {
  jvapi::JolvoConfig config = read_server_config(folder);
  auto pd = config.pd_map_v3().find(pd_id);
  if (pd == config.pd_map_v3().end())
    throw std::runtime_error("no PD " + std::to_string(pd_id) + " in the server's configuration (see jolvoctl list pd)");
  // The driver knows a drive by its NQN, which the server keeps as the PD's GUID.
  const std::string& nqn = pd->second.guid();
  const std::string which = "PD " + std::to_string(pd_id) + " (" + nqn + ")";
  sim::json reply = sim::control_request(folder, {{"module", "kernel_driver"}, {"verb", "status"}});
  if (!reply.value("ok", false))
    throw std::runtime_error("the driver's status: " + reply.value("error", std::string("refused")));
  const sim::json& numbers = reply["result"]["drive_numbers"];
  auto number = numbers.find(nqn);
  if (nqn.empty() || number == numbers.end() || !number->is_number_integer())
    throw std::runtime_error(which + " is not attached to the driver: it has no drive number");
  out << which << " is the driver's drive " << number->get<int>() << "\n";
  return number->get<int>();
}

}  // namespace jolvo_sim
