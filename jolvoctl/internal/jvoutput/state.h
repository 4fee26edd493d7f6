// The wording of PD and DG states in the list and describe commands.
#pragma once

#include <string>
#include <tuple>

#include "jolvoapi_public.pb.h"

namespace jolvoctl::jvoutput {

// "PDS_ONLINE" -> "ONLINE"; a name without "_" (an unknown value, named by its number) as it is.
std::string TransformState(const std::string& name);
std::string PDStateName(int value);
std::string DGStateName(int value);

struct StateWords {
  std::string state, progress, status;
  bool operator==(const StateWords&) const = default;
};

StateWords GetPDIState(const jvapi::PhysicalDriveDetailInfo& pd);
StateWords GetPDAState(const jvapi::PhysicalDriveInfo& pd);
StateWords GetDGIState(const jvapi::DriveGroupInfo& dg);
StateWords GetDGAState(const jvapi::DriveGroupAbstract& dg);

}  // namespace jolvoctl::jvoutput
