// Records and printers of the list commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jolvoctl/pkg/common/command.h"
#include "jolvoctl/pkg/common/record.h"

namespace jolvoctl::list {

// Capacity is in bytes: the list test gives a group 1000 blocks and expects "4.1 MB", which is
// 4096 bytes to a block.
struct DriveGroup {
  int32_t DgId = 0;
  std::string Mode;
  int32_t VdNum = 0;
  uint64_t Capacity = 0, Free = 0, Used = 0;
  std::string State, Progress, Status;
};
JOLVO_JSON_RECORD(DriveGroup, DgId, Mode, VdNum, Capacity, Free, Used, State, Progress, Status)

struct PhysicalDrive {
  // DgId and SlotId are text, unlike the numeric DgId of DriveGroup and VirtualDrive, so that a
  // drive without a group or slot can show "N/A". The list test feeds -1 for both and expects that
  // word in the JSON too.
  uint32_t PdId = 0;
  std::string DgId, Devpath, Guid, Model, Serial;
  uint64_t Capacity = 0;
  std::string SlotId, State, Progress, Status, Numa;
};
// The JSON keys come out in this order, and the list test compares the whole key sequence, so
// adding, renaming or moving a field here means changing the expected keys there.
JOLVO_JSON_RECORD(PhysicalDrive, PdId, DgId, Devpath, Guid, Model, Serial, Capacity, SlotId, State, Progress, Status,
                  Numa)

struct NVMeDrive {
  std::string DevPath, Model, Serial, NQN;
  int32_t Nsid = 0;
  uint64_t Capacity = 0;
  std::string Numa, Address;
};
JOLVO_JSON_RECORD(NVMeDrive, DevPath, Model, Serial, NQN, Nsid, Capacity, Numa, Address)

struct VirtualDrive {
  int32_t VdId = 0, DgId = 0;
  uint64_t Size = 0;
  std::string DevPath, State;
  bool Exported = false;
};
JOLVO_JSON_RECORD(VirtualDrive, VdId, DgId, Size, DevPath, State, Exported)

void PrintListNVMeDriveResult(Command& cmd, const std::vector<NVMeDrive>& drives);
void PrintListPhysicalDriveResult(Command& cmd, const std::vector<PhysicalDrive>& drives);
void PrintListDriveGroupResult(Command& cmd, const std::vector<DriveGroup>& groups);
void PrintListVirtualDriveResult(Command& cmd, const std::vector<VirtualDrive>& drives);

// The state word of an md VD: the array's, "OFFLINE" without one, "REBUILD (12.50%)" while
// rebuilding.
std::string MDVirtualDriveState(const std::string& md_uuid);

std::unique_ptr<Command> NewListEventCmd();

}  // namespace jolvoctl::list
