// Records and printers of the describe commands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jolvoapi_public.pb.h"
#include "jolvoctl/pkg/common/command.h"
#include "jolvoctl/pkg/common/record.h"
#include "schema/jvapi_constants.h"

namespace jolvoctl::describe {

// dg_cmd fills this record by position for server groups, so a new or moved field must be matched
// there.
struct DriveGroupDescribeResult {
  int32_t DgId = 0;
  std::string Mode;
  // Sizes in bytes, already converted from blocks.
  uint64_t Capacity = 0, Free = 0, Used = 0;
  // Progress is empty when there is nothing to report, and Status is then not printed either.
  std::string State, Progress, Status;
  std::vector<int32_t> PdIds;
  int32_t NumOfVds = 0;
  std::map<std::string, std::string> Attrs;
};
// The members are named here a second time, so a new member has to be added to this list too.
JOLVO_JSON_RECORD(DriveGroupDescribeResult, DgId, Mode, Capacity, Free, Used, State, Progress, Status, PdIds, NumOfVds,
                  Attrs)

struct VirtualDriveExportedTarget {
  // Filled by position in vd_cmd, and the same order is used for the columns of the table.
  int32_t Port = 0;
  std::string TransportType, Address, Interface, AddressFamily, ServiceId;
};
JOLVO_JSON_RECORD(VirtualDriveExportedTarget, Port, TransportType, Address, Interface, AddressFamily, ServiceId)

struct VirtualDriveDescribeResult {
  // VdId comes before DgId, although the command line and the printed text put the DG first.
  int32_t VdId = 0, DgId = 0;
  std::string Model, NQN, DevicePath;
  uint64_t Size = 0;
  std::string State, Description;
  std::vector<VirtualDriveExportedTarget> Exported;
};
JOLVO_JSON_RECORD(VirtualDriveDescribeResult, VdId, DgId, Model, NQN, DevicePath, Size, State, Description, Exported)

struct KeyValue {
  // The SMART log is a vector of these pairs and not a map, because its entries must keep their
  // given order.
  std::string Key, Value;
};
JOLVO_JSON_RECORD(KeyValue, Key, Value)

struct PhysicalDriveResult {
  // SlotId is -1 for an md drive.
  int32_t SlotId = 0, DgId = 0, PdId = 0;
  std::string GUID, Model, Serial;
  uint64_t Capacity = 0;
  std::string State, Progress, Status, DevicePath;
  // Sorted by key, so "hotspare" is printed before "locating".
  std::map<std::string, std::string> Attributes;
  std::string NumaNode;
  std::vector<KeyValue> SMARTLog;
};
JOLVO_JSON_RECORD(PhysicalDriveResult, SlotId, DgId, PdId, GUID, Model, Serial, Capacity, State, Progress, Status,
                  DevicePath, Attributes, NumaNode, SMARTLog)

std::string ModeStr(const ::jvapi::DriveGroupInfo& dg);
std::vector<KeyValue> ParseSMARTLog(const ::jvapi::NVMeSMARTLog& log);

// The three printers share the shape (Command&, const record&), in which they are handed to
// OutputCommandResult together with the record.
void PrintDriveGroupDescribeResult(Command& cmd, const DriveGroupDescribeResult& r);
void PrintVirtualDriveDescribeResult(Command& cmd, const VirtualDriveDescribeResult& r);
void PrintPhysicalDriveResult(Command& cmd, const PhysicalDriveResult& r);

// describe config and describe consistency_check.
struct LedRegEntry {
  std::string Addr, Mask;
};
JOLVO_JSON_RECORD(LedRegEntry, Addr, Mask)
struct LedRegs {
  LedRegEntry Pwr, Attn;
};
JOLVO_JSON_RECORD(LedRegs, Pwr, Attn)
struct LedStateEntry {
  // Hex text such as "0x05", or empty when the configuration does not use its own addresses.
  std::string Off, On, Blink;
};
JOLVO_JSON_RECORD(LedStateEntry, Off, On, Blink)
struct LedStates {
  LedStateEntry Pwr, Attn;
};
JOLVO_JSON_RECORD(LedStates, Pwr, Attn)
struct LedPairStatesEntry {
  // Each is "off", "on" or "blink", or empty when the configuration does not use its own patterns.
  std::string Pwr, Attn;
};
JOLVO_JSON_RECORD(LedPairStatesEntry, Pwr, Attn)
struct LedPatterns {
  LedPairStatesEntry Normal, Failure, Rebuild, Locate;
};
JOLVO_JSON_RECORD(LedPatterns, Normal, Failure, Rebuild, Locate)
struct LedSpecialPatternStep {
  // LedType is "pwr", "attn" or "unknown"; Stat uses the words of state_word.
  std::string LedType, Stat;
  uint32_t Ms = 0;
};
JOLVO_JSON_RECORD(LedSpecialPatternStep, LedType, Stat, Ms)

struct LedConfig {
  bool AutoImport = false;
  std::string Vendor, Product, EnabledCmd;
  bool InitAllLed = false;
  uint32_t SlotIdOffset = 0;
  bool UseConfAddr = false, UseConfPattern = false;
  // Domain and address joined into one number, as "0x" and at least ten hex digits.
  std::vector<std::string> LedBdf;
  LedRegs Reg;
  LedStates State;
  LedPatterns Pattern;
  std::map<std::string, std::vector<LedSpecialPatternStep>> SpecialPattern;  // sorted by name
};
JOLVO_JSON_RECORD(LedConfig, AutoImport, Vendor, Product, EnabledCmd, InitAllLed, SlotIdOffset, UseConfAddr,
                  UseConfPattern, LedBdf, Reg, State, Pattern, SpecialPattern)

LedConfig ConvertLedConf(const ::jvapi::LedConfig& conf);
// The YAML document of the LED configuration.
std::string LedConfYaml(const LedConfig& conf);

// An epoch of 0 means that the event has not happened yet, and SubTaskStatus derives its text from
// that.
struct CCSubTask {
  uint32_t DgId = 0;
  // EndPos can be 0 while the sub-task is already running, so check it before dividing.
  uint64_t CurPos = 0, EndPos = 0;
  int64_t StartedEpoch = 0, EndEpoch = 0;
  bool Aborted = false;
};
JOLVO_JSON_RECORD(CCSubTask, DgId, CurPos, EndPos, StartedEpoch, EndEpoch, Aborted)

struct CCTask {
  bool Running = false;
  int64_t StartedEpoch = 0, EndEpoch = 0;
  // The plain number from the reply, whereas CCResult::Policy holds the word for it.
  int32_t Policy = 0;
  uint32_t CurIdx = 0;
  std::vector<CCSubTask> SubTasks;
};
JOLVO_JSON_RECORD(CCTask, Running, StartedEpoch, EndEpoch, Policy, CurIdx, SubTasks)

struct CCResult {
  // Empty when the server sends a mode that ScheduleModeToString does not know.
  std::string ScheduleMode;
  int64_t ScheduleBaseTime = 0;
  std::vector<uint32_t> ExcludedDgs;
  std::string Policy;
  int64_t NextScheduleTime = 0;
  // Unset when the reply has no task; test it before use, as PrintCCResult does.
  std::optional<CCTask> CurrentTask;
};
// Takes the place of the record macro for this type, so a new member of CCResult must be added in
// its definition.
void to_json(nlohmann::ordered_json& j, const CCResult& r);

std::string SubTaskStatus(const CCSubTask& t);
std::string ScheduleModeToString(int mode);
std::string PolicyToString(int policy);
void PrintCCResult(Command& cmd, const CCResult& r);

}  // namespace jolvoctl::describe
