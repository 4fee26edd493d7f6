/*
 * Turns numeric states into words, sorts them into active and usable, and splits text at delimiter
 * characters. The state functions take any int: a number without a case gives "unknown" and counts
 * as neither active nor usable.
 */
#include "jolvoserver/platform/words.h"

std::string dg_state_to_string(int state) {
  switch (state) {
    case 1: return "offline";
    case 2: return "optimal";
    case 3: return "degraded";
    case 4: return "partially degraded";
    case 5: return "recovery";
    case 6: return "failed";
    case 7: return "init";
    case 8: return "resync";
    case 9: return "rescue";
    default: return "unknown";
  }
}

std::string pd_state_to_string(int state) {
  switch (state) {
    case 1: return "online";
    case 3: return "failed";
    case 4: return "offline";
    case 5: return "rebuild";
    case 6: return "missing";
    case 7: return "unconfigured good";
    case 8: return "unconfigured bad";
    default: return "unknown";
  }
}

bool is_dg_state_active(int state) {
  switch (state) {
    case 2: case 3: case 4: case 5: case 7: case 8: case 9: return true;
    default: return false;
  }
}

bool is_pd_state_active(int state) { return state == 1 || state == 5; }

// Adds state 7, "unconfigured good", to the active ones.
bool is_pd_state_usable(int state) { return state == 1 || state == 5 || state == 7; }

void split_string(const std::string& text, const std::string& delimiters, std::vector<std::string>& out) {
  // Without a NUL, find gives npos and substr keeps the whole text.
  std::string copy = text.substr(0, text.find('\0'));
  size_t before = out.size();
  size_t i = 0;
  while (i < copy.size()) {
    size_t start = copy.find_first_not_of(delimiters, i);
    if (start == std::string::npos) break;
    size_t end = copy.find_first_of(delimiters, start);
    if (end == std::string::npos) end = copy.size();
    out.push_back(copy.substr(start, end - start));
    i = end;
  }
  // Compares with the earlier size because `out` may already hold entries. ",," yields no run and
  // is appended as it is; "a,,b," yields "a" and "b".
  if (out.size() == before) out.push_back(copy);
}
