// The wording of PD and DG states in the list and describe commands.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "jolvoapi_public.pb.h"

namespace jolvoctl::jvoutput {

// "PDS_ONLINE" -> "ONLINE"; a name without "_" (an unknown value, named by its number) as it is.
std::string TransformState(const std::string& name);
// The names of the jvapi enum values the client shows: from tables of their own, since the
// generated *_Name() builds the whole schema's descriptors on first use, which costs more than
// the rest of a list command. An unknown PD or DG state is named by its number; an unknown mode
// has no name.
std::string PDStateName(int value);
std::string DGStateName(int value);
// As the generated *_Name(): empty for a value the enum does not list.
std::string EnumName(jvapi::DriveGroupState value);
std::string EnumName(jvapi::DriveGroupMode value);

// The modes a DG can be created with, in the schema's order, each with the word the client shows
// and accepts for it: the mode's name without its prefix ("RAID0").
struct DgModeWord {
  jvapi::DriveGroupMode mode;
  std::string word;
};
const std::vector<DgModeWord>& DgModeWords();
std::vector<std::string> DgModeWordList();

struct StateWords {
  std::string state, progress, status;
  bool operator==(const StateWords&) const = default;
};

StateWords GetPDIState(const jvapi::PhysicalDriveDetailInfo& pd);
StateWords GetPDAState(const jvapi::PhysicalDriveInfo& pd);
StateWords GetDGIState(const jvapi::DriveGroupInfo& dg);
StateWords GetDGAState(const jvapi::DriveGroupAbstract& dg);

}  // namespace jolvoctl::jvoutput
