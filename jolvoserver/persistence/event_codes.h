// The event types the server raises, each named once. The numbers are the catalog's
// (event_catalog.cc); event_codes_test.cc holds every name to its catalog entry.
#pragma once

#include <cstdint>

// A PD's state changes (kt.raid.pd.state_*).
inline constexpr uint64_t kEventPdStateUnconfiguredBad = 10000;
inline constexpr uint64_t kEventPdStateFailed = 10001;
inline constexpr uint64_t kEventPdStateOffline = 10002;
inline constexpr uint64_t kEventPdStateMissing = 10003;
inline constexpr uint64_t kEventPdStateOnline = 10004;
inline constexpr uint64_t kEventPdStateRebuild = 10005;
inline constexpr uint64_t kEventPdStateUnconfiguredGood = 10006;
// PDs made, deleted, plugged in and pulled out.
inline constexpr uint64_t kEventPdCreated = 10007;
inline constexpr uint64_t kEventPdDeleted = 10008;
inline constexpr uint64_t kEventPdHotPlugged = 10009;
inline constexpr uint64_t kEventPdHotRemoved = 10010;

// A DG's state changes (kt.raid.dg.state_*).
inline constexpr uint64_t kEventDgStateFailed = 20000;
inline constexpr uint64_t kEventDgStateOffline = 20001;
inline constexpr uint64_t kEventDgStateDegraded = 20002;
inline constexpr uint64_t kEventDgStateRescue = 20003;
inline constexpr uint64_t kEventDgStatePartiallyDegraded = 20004;
inline constexpr uint64_t kEventDgStateOptimal = 20005;
inline constexpr uint64_t kEventDgStateRecovery = 20006;
inline constexpr uint64_t kEventDgStateInit = 20007;
inline constexpr uint64_t kEventDgStateResync = 20008;
inline constexpr uint64_t kEventDgCreated = 20009;
inline constexpr uint64_t kEventDgDeleted = 20010;

// Consistency checks: how one ends early, and the short entries (kt.raid.*.1_2_x_*) its start,
// its findings and its end are recorded with.
inline constexpr uint64_t kEventCcAbortedManually = 20011;
inline constexpr uint64_t kEventCcAbortedDgDeletion = 20012;
inline constexpr uint64_t kEventCcAbortedDgInactive = 20014;
inline constexpr uint64_t kEventCcAbortedStopOnError = 20021;
inline constexpr uint64_t kEventCcAbortedInconsist = 20022;
inline constexpr uint64_t kEventCcStarted = 20027;
inline constexpr uint64_t kEventCcInconsistFixed = 20028;
inline constexpr uint64_t kEventCcInconsistFound = 20029;
inline constexpr uint64_t kEventCcCompleted = 20030;
// A finding within a VD, with the VD's own block.
inline constexpr uint64_t kEventCcVdInconsistFixed = 30006;
inline constexpr uint64_t kEventCcVdInconsistFound = 30007;

inline constexpr uint64_t kEventVdCreated = 30002;
inline constexpr uint64_t kEventVdDeleted = 30003;

// Saves of the configuration: the file, then every drive's copy of it.
inline constexpr uint64_t kEventConfigSaveFailed = 40013;
inline constexpr uint64_t kEventConfigSaved = 40014;
inline constexpr uint64_t kEventConfigCopiesNotWritten = 40017;
inline constexpr uint64_t kEventConfigCopiesWritten = 40018;
// The event log itself.
inline constexpr uint64_t kEventLogReplaced = 40015;
inline constexpr uint64_t kEventsDropped = 40016;
