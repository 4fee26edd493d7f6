// Words of the states, the state predicates and a text splitter.
#pragma once

#include <string>
#include <vector>

std::string dg_state_to_string(int state);
std::string pd_state_to_string(int state);

bool is_dg_state_active(int state);
bool is_pd_state_active(int state);
bool is_pd_state_usable(int state);

// Appends the runs of `text` (up to its first NUL) between delimiter characters; a text without
// any run is appended whole.
void split_string(const std::string& text, const std::string& delimiters, std::vector<std::string>& out);
