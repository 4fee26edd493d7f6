// Expansion and checks of command arguments: IDs, ID ranges and lists, device names with a
// numeric tail, attribute/value pairs, argument counts, and completion candidates built from them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "jolvoctl/pkg/common/command.h"
#include "jolvoctl/pkg/common/error.h"

namespace jolvoctl::jvutils {

// The most IDs one expansion may give; a larger one is refused with status 3, so that a range
// such as 0-4294967295 cannot exhaust memory.
inline constexpr uint64_t kMaxExpandedIds = 65536;

// Attribute name -> valid values: literal words, or "lo...hi" admitting an ID list within bounds.
using AttrTable = std::map<std::string, std::vector<std::string>>;

template <class T>
struct Result {
  T value{};
  Error error;
};

Result<uint32_t> RangedAtoi(const std::string& text, uint32_t min, uint32_t max);
Result<std::vector<uint32_t>> ExpandRangeId(const std::string& text, uint32_t min, uint32_t max);
Result<std::vector<uint32_t>> ExpandRangeIdList(const std::string& text, uint32_t min, uint32_t max);
Result<std::vector<uint32_t>> ExpandRangeIdListArgs(const std::vector<std::string>& args, uint32_t min,
                                                    uint32_t max);
Result<std::vector<std::string>> ExpandRangeArg(const std::vector<std::string>& prefixes, const std::string& text,
                                                uint32_t min, uint32_t max);
Result<std::vector<int32_t>> ParseRangedStr2Int32(const std::vector<std::string>& texts);
Result<std::vector<uint32_t>> ParseRangedStr2Uint32(const std::vector<std::string>& texts);

bool IsValidVal(const std::string& value, const std::string& valid);
std::string CheckValidAttr(const AttrTable& table, const std::vector<std::string>& args);
std::string GenerateValidAttrStr(const AttrTable& table);
std::string CheckValidPrefix(const std::vector<std::string>& prefixes, const std::vector<std::string>& args);
std::string MinArgs(const std::vector<std::string>& args, int n);
std::string ExactArgs(const std::vector<std::string>& args, int n);
// An NQN, T10 or NAA name, as UTF-8 text (the server's maps are keyed by text).
bool IsValidGUID(const std::string& text);

std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& candidates, const std::string& typed);
CompletionAnswer CompleteValidAttr(const AttrTable& table, const std::vector<std::string>& args,
                                   const std::string& typed);
void ReplaceExistIDs(AttrTable& table, const std::vector<std::string>& dg_ids, const std::vector<std::string>& pd_ids);
std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates, const std::vector<std::string>& args);

// "%v" of a list: "[a b c]".
std::string ListText(const std::vector<std::string>& items);

}  // namespace jolvoctl::jvutils
