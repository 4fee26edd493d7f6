// Journals of what the simulated machine was asked to do (driver requests, commands run, registry
// and attribute changes), for tests that check order and content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct JournalEntry {
  std::string what;
  std::vector<uint8_t> bytes;
};

// Each journal keeps its newest 4096 entries.
class Journal {
 public:
  void add(std::string what, std::vector<uint8_t> bytes = {});
  std::vector<JournalEntry> entries() const;
  std::vector<std::string> lines() const;
  void clear();
};

Journal& journal(std::string_view name);
void clear_journals();

}  // namespace sim
