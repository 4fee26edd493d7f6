// The TCG object and method UIDs the SED layer knows, by index.
#pragma once

#include <array>
#include <cstddef>

#include "jolvoserver/platform/opal_data.h"

namespace jolvo::opal {

// Names for the entries that uid() looks up, in place of raw UID bytes. Values run from 0 in
// declaration order, so Count, kept last, equals the number of names before it: 35 here. A name
// inserted in the middle shifts the later ones.
enum class OpalUid : size_t {
  SessionManager,
  ThisSp,
  AdminSp,
  LockingSp,
  EnterpriseLockingSp,
  Anybody,
  Sid,
  Admin1,
  User1,
  User2,
  Psid,
  EnterpriseBandMaster0,
  EnterpriseEraseMaster,
  LockingGlobalRange,
  LockingRange1,
  LockingRange2,
  LockingRange3,
  LockingRange4,
  AceGlobalRangeSetReadLocked,
  AceGlobalRangeSetWriteLocked,
  AceRange1SetReadLocked,
  AceRange1SetWriteLocked,
  AceMbrControlSetDone,
  MbrControl,
  Mbr,
  AuthorityTable,
  CPinTable,
  LockingInfo,
  LockingInfoTable,
  CPinMsid,
  CPinSid,
  CPinAdmin1,
  HalfUidAuthorityObjectRef,
  HalfUidBooleanAce,
  AllOnes,
  Count,
};

// A separate index space, also from 0: Properties and SessionManager share the value 0, and only
// the enum type tells them apart.
enum class OpalMethod : size_t {
  Properties,
  StartSession,
  Revert,
  Activate,
  EnterpriseGet,
  EnterpriseSet,
  EnterpriseAuthenticate,
  Next,
  GetAcl,
  GenKey,
  RevertSp,
  Get,
  Set,
  Authenticate,
  Random,
  Erase,
  Count,
};

const Uid& uid(OpalUid which);
const Uid& uid(OpalMethod which);

}  // namespace jolvo::opal
