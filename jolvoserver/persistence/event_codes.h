// The event types the server raises, each named once. The numbers are the catalog's
// (event_catalog.cc); event_codes_test.cc holds every name to its catalog entry.
#pragma once

#include <cstdint>

// A code of its own type: add_event takes no bare number, so a code that is no name here does
// not compile.
enum class EventCode : uint64_t {
  // A PD's state changes (kt.raid.pd.state_*).
  kEventPdStateUnconfiguredBad = 10000,
  kEventPdStateFailed = 10001,
  kEventPdStateOffline = 10002,
  kEventPdStateMissing = 10003,
  kEventPdStateOnline = 10004,
  kEventPdStateRebuild = 10005,
  kEventPdStateUnconfiguredGood = 10006,
  // PDs made, deleted, plugged in and pulled out.
  kEventPdCreated = 10007,
  kEventPdDeleted = 10008,
  kEventPdHotPlugged = 10009,
  kEventPdHotRemoved = 10010,

  // A DG's state changes (kt.raid.dg.state_*).
  kEventDgStateFailed = 20000,
  kEventDgStateOffline = 20001,
  kEventDgStateDegraded = 20002,
  kEventDgStateRescue = 20003,
  kEventDgStatePartiallyDegraded = 20004,
  kEventDgStateOptimal = 20005,
  kEventDgStateRecovery = 20006,
  kEventDgStateInit = 20007,
  kEventDgStateResync = 20008,
  kEventDgCreated = 20009,
  kEventDgDeleted = 20010,

  // Consistency checks: how one ends early, and the short entries (kt.raid.*.1_2_x_*) its start,
  // its findings and its end are recorded with.
  kEventCcAbortedManually = 20011,
  kEventCcAbortedDgDeletion = 20012,
  kEventCcAbortedDgInactive = 20014,
  kEventCcAbortedStopOnError = 20021,
  kEventCcAbortedInconsist = 20022,
  kEventCcStarted = 20027,
  kEventCcInconsistFixed = 20028,
  kEventCcInconsistFound = 20029,
  kEventCcCompleted = 20030,
  // A finding within a VD, with the VD's own block.
  kEventCcVdInconsistFixed = 30006,
  kEventCcVdInconsistFound = 30007,

  kEventVdCreated = 30002,
  kEventVdDeleted = 30003,

  // Saves of the configuration: the file, then every drive's copy of it.
  kEventConfigSaveFailed = 40013,
  kEventConfigSaved = 40014,
  kEventConfigCopiesNotWritten = 40017,
  kEventConfigCopiesWritten = 40018,
  // The event log itself.
  kEventLogReplaced = 40015,
  kEventsDropped = 40016,
};
// The names are used as they are, without the type's name before them.
using enum EventCode;

// The catalog's number of a code.
constexpr uint64_t event_number(EventCode code) { return static_cast<uint64_t>(code); }
