/*
 * Checks the numbers in the EventCode enum against the built-in event catalog, so that an
 * enumerator given the wrong number fails here rather than logging another event's text. A
 * hand-written table pairs enumerators with entry names; the test indexes the catalog by code,
 * then looks up each pair's number and compares the names. The check runs from the table to the
 * catalog only: a catalog entry without a row passes unnoticed.
 */
#include "jolvoserver/persistence/event_codes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "jolvoserver/persistence/event_catalog.h"

namespace {

// Each name stands for the catalog entry of that meaning (the shipped table is the built-in one).
TEST(EventCodes, EachNameIsTheCatalogEntryOfItsMeaning) {
  // A new enumerator needs its own row here, since the loop below sees nothing but these rows.
  const struct {
    EventCode code;
    const char* entry;
  } rows[] = {
      {kEventPdStateUnconfiguredBad, "kt.raid.pd.state_unconfigured_bad"},
      {kEventPdStateFailed, "kt.raid.pd.state_failed"},
      {kEventPdStateOffline, "kt.raid.pd.state_offline"},
      {kEventPdStateMissing, "kt.raid.pd.state_missing"},
      {kEventPdStateOnline, "kt.raid.pd.state_online"},
      {kEventPdStateRebuild, "kt.raid.pd.state_rebuild"},
      {kEventPdStateUnconfiguredGood, "kt.raid.pd.state_unconfigured_good"},
      {kEventPdCreated, "kt.raid.pd.created"},
      {kEventPdDeleted, "kt.raid.pd.deleted"},
      {kEventPdHotPlugged, "kt.raid.pd.hot_plugged"},
      {kEventPdHotRemoved, "kt.raid.pd.hot_removed"},
      {kEventDgStateFailed, "kt.raid.dg.state_failed"},
      {kEventDgStateOffline, "kt.raid.dg.state_offline"},
      {kEventDgStateDegraded, "kt.raid.dg.state_degraded"},
      {kEventDgStateRescue, "kt.raid.dg.state_rescue"},
      {kEventDgStatePartiallyDegraded, "kt.raid.dg.state_partially_degraded"},
      {kEventDgStateOptimal, "kt.raid.dg.state_optimal"},
      {kEventDgStateRecovery, "kt.raid.dg.state_recovery"},
      {kEventDgStateInit, "kt.raid.dg.state_init"},
      {kEventDgStateResync, "kt.raid.dg.state_resync"},
      {kEventDgCreated, "kt.raid.dg.created"},
      {kEventDgDeleted, "kt.raid.dg.deleted"},
      {kEventCcAbortedManually, "kt.raid.dg.cc_aborted_manually"},
      {kEventCcAbortedDgDeletion, "kt.raid.dg.cc_aborted_dg_deletion"},
      {kEventCcAbortedDgInactive, "kt.raid.dg.cc_aborted_dg_inactive"},
      {kEventCcAbortedStopOnError, "kt.raid.dg.cc_aborted_stop_on_error"},
      {kEventCcAbortedInconsist, "kt.raid.dg.cc_aborted_inconsist"},
      {kEventCcStarted, "kt.raid.dg.1_2_x_cc_start"},
      {kEventCcInconsistFixed, "kt.raid.dg.1_2_x_inconsist_fixed"},
      {kEventCcInconsistFound, "kt.raid.dg.1_2_x_inconsist_found"},
      {kEventCcCompleted, "kt.raid.dg.1_2_x_cc_completed"},
      {kEventCcVdInconsistFixed, "kt.raid.vd.1_2_x_inconsist_fixed"},
      {kEventCcVdInconsistFound, "kt.raid.vd.1_2_x_inconsist_found"},
      {kEventVdCreated, "kt.raid.vd.created"},
      {kEventVdDeleted, "kt.raid.vd.deleted"},
      {kEventConfigSaveFailed, "kt.raid.ctlr.config_save_failed"},
      {kEventConfigSaved, "kt.raid.ctlr.config_saved"},
      {kEventConfigCopiesNotWritten, "kt.raid.ctlr.config_copies_not_written"},
      {kEventConfigCopiesWritten, "kt.raid.ctlr.config_copies_written"},
      {kEventLogReplaced, "kt.raid.ctlr.event_log_replaced"},
      {kEventsDropped, "kt.raid.ctlr.events_dropped"},
  };
  size_t n = 0;
  const BuiltinEvent* events = builtin_events(&n);
  std::map<uint64_t, std::string> catalog;
  // emplace keeps the first name and returns false for a code already present, so two catalog
  // entries sharing a number are reported with that number.
  for (size_t i = 0; i < n; ++i) EXPECT_TRUE(catalog.emplace(events[i].code, events[i].name).second) << events[i].code;
  std::set<uint64_t> named;
  for (const auto& row : rows) {
    const uint64_t code = event_number(row.code);
    auto it = catalog.find(code);
    // ASSERT, not EXPECT: the next line dereferences the iterator, so a missing code has to end
    // the test here. An empty catalog stops at the first row, code 10000.
    ASSERT_NE(it, catalog.end()) << row.entry << " has no code " << code;
    // The left side is a std::string, so this compares the text and not the pointers.
    EXPECT_EQ(it->second, row.entry) << code;
    // C++ lets two enumerators share a value; the second insert of such a number returns false.
    EXPECT_TRUE(named.insert(code).second) << code << " is named twice";
  }
}

}  // namespace
