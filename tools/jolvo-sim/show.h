#pragma once

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace jolvo_sim {

// The machine as tables, one per kind of device.
void print_machine(std::ostream& out, const std::string& folder, const nlohmann::json& state);
// The slots' indicators and NPEM state (sim::slot_leds) and the BMC's last drive state per bay;
// `live` says whether they come from a running server or from the machine file.
void print_leds(std::ostream& out, const nlohmann::json& leds, const nlohmann::json& bays, bool live);

}  // namespace jolvo_sim
