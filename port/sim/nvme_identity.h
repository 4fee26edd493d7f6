// The identity an NVMe controller of the machine reports, as the server derives it from Identify.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sim {

// The controller's SUBNQN when it is not blank and the controller reports a version; otherwise
// "nqn.2014.08.org.nvmexpress:" + vendor id and subsystem vendor id ("%04x%04x") + the serial
// padded to 20 and the model padded to 40; trailing blanks removed either way.
std::string nvme_nqn(uint16_t vendor_id, uint16_t subsystem_vendor_id, std::string_view serial,
                     std::string_view model, std::string_view subnqn, uint32_t version);
// The same for a controller entry of machine.json "nvme".
std::string nvme_nqn(const nlohmann::json& controller);

// Identify text fields: `text` cut or padded with blanks to `width`.
std::string pad_field(std::string_view text, size_t width);

}  // namespace sim
