// PD IDs as the server and jolvoctl show them, as the simulated driver's drive numbers.
#pragma once

#include <ostream>
#include <string>

namespace jolvo_sim {

// The driver's drive number of PD `pd_id` of the server that serves the machine in `folder`: the
// PD's NQN from the server's configuration file, that NQN's number from the running driver (the
// server's parallel bring-up numbers the drives as they come, so the two differ after a restart).
// Says on `out` which drive is meant; throws std::runtime_error saying why there is none.
int driver_drive_of_pd(const std::string& folder, int pd_id, std::ostream& out);

}  // namespace jolvo_sim
