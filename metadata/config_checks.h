// The start's checks of a stored configuration's records alone: what the server refuses to start
// from whatever drives it finds. The server's start and the client's restore both judge a
// configuration here, so that restore never takes a copy the start would refuse.
#pragma once

#include <string>
#include <vector>

#include "jolvoapi_private.pb.h"

// The records' slots: PD ids 0..31, DG ids 0..3.
inline constexpr int kStoredPdSlots = 32;
inline constexpr int kStoredDgSlots = 4;

// Whether a PD record of this type can become a drive: NVMe PCI, NVMe fabric, SCSI, simulated and
// generic block drives (1 to 5).
bool pd_type_has_drive(int pd_type);

// Why the start refuses these records, naming the record; empty when it takes them. What the
// start repairs (a PD's DG, spares, unknown flag bits) is no refusal, and what depends on the
// drives found (their sizes) is the start's alone. Records of layouts before 3 are the upgrade's
// to rebuild: their PD records, and what those layouts lacked, are not judged.
std::string config_unfit_for_start(const jvapi::JolvoConfig& c);

// Fields a hand-edited file can set outside their range where a value that changes nothing else
// stands in: an enum value outside its type (a DG's rebuild speed and init type, the CC settings'
// schedule mode and policy), a CC base time past the signed range it is shown in, a PD's restricted
// size whose bytes exceed 64 bits (larger than any drive: no limit). Each is set to that value, and
// one line per field names the record, the field and both values.
std::vector<std::string> repair_config_fields(jvapi::JolvoConfig& c);
