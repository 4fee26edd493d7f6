// The table of figures `make bench` prints; figures that need a running server join it here.
#pragma once

#include <vector>

#include "bench/harness.h"

namespace bench {

std::vector<Figure> config_save_figures();
std::vector<Figure> server_figures();
std::vector<Figure> peer_figures();

// Every figure, in the order printed.
std::vector<Figure> all_figures();

}  // namespace bench
