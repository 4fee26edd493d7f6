#pragma once

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace jolvo_sim {

// The machine as tables, one per kind of device.
void print_machine(std::ostream& out, const std::string& folder, const nlohmann::json& state);

}  // namespace jolvo_sim
