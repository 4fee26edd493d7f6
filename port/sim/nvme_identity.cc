/*
 * Builds the NQN a controller goes by, from its own SUBNQN or from ids, serial and model, with the
 * JSON overload filling absent fields with zeros and blanks.
 */
#include "port/sim/nvme_identity.h"

#include <cstdio>

namespace sim {
namespace {

std::string trim_trailing_blanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

std::string pad_field(std::string_view text, size_t width) {
  std::string s(text.substr(0, width));
  s.resize(width, ' ');
  return s;
}

std::string nvme_nqn(uint16_t vendor_id, uint16_t subsystem_vendor_id, std::string_view serial,
                     std::string_view model, std::string_view subnqn, uint32_t version) {
  std::string reported = trim_trailing_blanks(std::string(subnqn.substr(0, 256)));
  // With version 0 even a reported SUBNQN is passed over for the built name.
  if (!reported.empty() && version != 0) return reported;
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x%04x", vendor_id, subsystem_vendor_id);
  // Only the end is trimmed: serial "AB" keeps its 18 blanks before a model and loses them when
  // the model is blank.
  return trim_trailing_blanks("nqn.2014.08.org.nvmexpress:" + std::string(ids) + pad_field(serial, 20) +
                              pad_field(model, 40));
}

std::string nvme_nqn(const nlohmann::json& c) {
  return nvme_nqn(c.value("vendor_id", 0), c.value("subsystem_vendor_id", 0), c.value("serial", ""),
                  c.value("model", ""), c.value("subnqn", ""), c.value("version", 0u));
}

}  // namespace sim
