/*
 * Holds the built-in event types, turns catalog text into lookup tables, and fills in message
 * templates. The built-in table can be written out as JSON in the catalog's own format, so
 * built-in and external entries share one shape. Parsing yields two views of the same entries: one
 * by code, with a numeric severity and the newest template, and one by name, with the severity
 * word and all message versions. Rendering is independent of both and needs just a template and
 * its key values. The code keeps no mutable state between calls.
 */
#include "jolvoserver/persistence/event_catalog.h"

#include <nlohmann/json.hpp>

#include "metadata/event_table.h"

namespace {

// These prefixes are joined to the state text by the compiler, as adjacent string literals. What
// follows each use must therefore be a literal too, and the trailing space separates it from the
// prefix. The ${...} parts stay in the text until render_event_message replaces them.
#define PD_STATE "Physical Drive ${pd_id} state has transitioned from ${st_old} to "
#define DG_STATE "Drive Group ${dg_id} state has transitioned from ${st_old} to "

// Codes are grouped by subject: 10000 upwards for physical drives, 20000 for drive groups, 30000
// for virtual drives and 40001 upwards for controllers. Keep both codes and names unique, since
// the tables built from a catalog are keyed by one or the other and a repeat would hide an entry.
// The severity must be one of the words event_severity_from_string knows, or it ranks as info.
// Placeholder names have to match the keys given at rendering exactly.
const BuiltinEvent kBuiltinEvents[] = {
    {0, "kt.raid.legacy", "info", ""},
    {10000, "kt.raid.pd.state_unconfigured_bad", "warning", PD_STATE "unconfigure bad."},
    {10001, "kt.raid.pd.state_failed", "critical", PD_STATE "failed."},
    {10002, "kt.raid.pd.state_offline", "warning", PD_STATE "offline."},
    {10003, "kt.raid.pd.state_missing", "critical", PD_STATE "missing."},
    {10004, "kt.raid.pd.state_online", "info", PD_STATE "online."},
    {10005, "kt.raid.pd.state_rebuild", "info", PD_STATE "rebuild."},
    {10006, "kt.raid.pd.state_unconfigured_good", "info", PD_STATE "unconfigured good."},
    {10007, "kt.raid.pd.created", "info", "Physical Drive ${pd_id} has been successfully created."},
    {10008, "kt.raid.pd.deleted", "info", "Physical Drive ${pd_id} has been deleted."},
    {10009, "kt.raid.pd.hot_plugged", "info", "Physical Drive ${pd_id} has been hot-plugged."},
    {10010, "kt.raid.pd.hot_removed", "warning", "Physical Drive ${pd_id} has been hot-removed."},
    {10011, "kt.raid.pd.smart_temperature_warning", "warning", "The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the warning threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."},
    {10012, "kt.raid.pd.smart_temperature_critical", "critical", "The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the critical threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."},
    {10013, "kt.raid.pd.smart_falls_below_spare_threshold", "critical", "The available spare capacity ${avail_spare}% of Physical Drive ${pd_id} has fallen below the threshold ${spare_thresh}%. Critical Warning error code: ${error_code}."},
    {10014, "kt.raid.pd.smart_degraded", "critical", "The NVM subsystem reliability of Physical Drive ${pd_id} has been degraded due to significant media related errors or any internal error that degrades NVM subsystem reliability. Critical Warning error code: ${error_code}."},
    {10015, "kt.raid.pd.smart_read_only", "critical", "All of the media of Physical Drive ${pd_id} has been placed in read only mode. Critical Warning error code: ${error_code}."},
    {10016, "kt.raid.pd.smart_backup_device_failed", "critical", "The volatile memory backup device of Physical Drive ${pd_id} has failed. Critical Warning error code: ${error_code}."},
    {10017, "kt.raid.pd.smart_persistent_memory_region_read_only", "critical", "The Persistent Memory Region of Physical Drive ${pd_id} has become read-only or unreliable. Critical Warning error code: ${error_code}."},
    {10018, "kt.raid.pd.smart_wearout_warning", "warning", "Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the warning threshold of ${threshold_wearout}."},
    {10019, "kt.raid.pd.smart_wearout_critical", "critical", "Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the critical threshold of ${threshold_wearout}."},
    {20000, "kt.raid.dg.state_failed", "fatal", DG_STATE "failed."},
    {20001, "kt.raid.dg.state_offline", "critical", DG_STATE "offline."},
    {20002, "kt.raid.dg.state_degraded", "critical", DG_STATE "degraded."},
    {20003, "kt.raid.dg.state_rescue", "warning", DG_STATE "rescue."},
    {20004, "kt.raid.dg.state_partially_degraded", "warning", DG_STATE "partially degraded."},
    {20005, "kt.raid.dg.state_optimal", "info", DG_STATE "optimal."},
    {20006, "kt.raid.dg.state_recovery", "info", DG_STATE "recovery."},
    {20007, "kt.raid.dg.state_init", "info", DG_STATE "init."},
    {20008, "kt.raid.dg.state_resync", "info", DG_STATE "resync."},
    {20009, "kt.raid.dg.created", "info", "Drive Group ${dg_id} has been successfully created."},
    {20010, "kt.raid.dg.deleted", "info", "Drive Group ${dg_id} has been deleted."},
    {20011, "kt.raid.dg.cc_aborted_manually", "info", "Consistency Check for Drive Group ${dg_id} has been manually aborted."},
    {20012, "kt.raid.dg.cc_aborted_dg_deletion", "info", "Consistency Check for Drive Group ${dg_id} has been aborted due to the deletion of the Drive Group."},
    {20013, "kt.raid.dg.cc_aborted_cx_migration", "info", "Consistency Check for Drive Group ${dg_id} was aborted due to the Drive Group migrating from Controller ${cx_old} to ${cx_new}."},
    {20014, "kt.raid.dg.cc_aborted_dg_inactive", "info", "Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's state transitioning to ${dg_st}."},
    {20015, "kt.raid.dg.cc_completed_manual", "info", "Manual Consistency Check for Drive Group ${dg_id} has been completed."},
    {20016, "kt.raid.dg.cc_completed_scheduled", "info", "Scheduled Consistency Check for Drive Group ${dg_id} has completed."},
    {20017, "kt.raid.dg.cc_started_manual", "info", "Manual Consistency Check for Drive Group ${dg_id} has started."},
    {20018, "kt.raid.dg.cc_started_scheduled", "info", "Scheduled Consistency Check for Drive Group ${dg_id} has started."},
    {20019, "kt.raid.dg.cc_inconsist_fixed", "info", "Inconsistency in Drive Group ${dg_id} has been fixed at: Drive Group block range: ${dg_inters}."},
    {20020, "kt.raid.dg.cc_inconsist_found", "critical", "Inconsistency detected in Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}."},
    {20021, "kt.raid.dg.cc_aborted_stop_on_error", "critical", "Consistency Check for Drive Group ${dg_id} has been aborted due to the 'stop_on_error' policy."},
    {20022, "kt.raid.dg.cc_aborted_inconsist", "critical", "Consistency Check for Drive Group ${dg_id} has been aborted due to numerous inconsistencies found and fixed."},
    {20023, "kt.raid.dg.jr_started", "info", "Journal Replay for Drive Group ${dg_id} has started."},
    {20024, "kt.raid.dg.jr_done", "info", "Journal Replay for Drive Group ${dg_id} has been completed. Entry replayed ${replaynr}."},
    {20025, "kt.raid.dg.jr_waited", "critical", "Journal Replay for Drive Group ${dg_id} has been waiting Physical Drive ${pd_ids} to be active."},
    {20026, "kt.raid.dg.jr_corrupted", "critical", "Journal Replay for Drive Group ${dg_id} has been aborted due to inconsistency detected on journal."},
    {20027, "kt.raid.dg.1_2_x_cc_start", "info", "DG${dg_id} CC has started."},
    {20028, "kt.raid.dg.1_2_x_inconsist_fixed", "info", "DG${dg_id} inconsistency fixed at block ${dg_offset}"},
    {20029, "kt.raid.dg.1_2_x_inconsist_found", "critical", "DG${dg_id} inconsistency found at: DG block range: ${dg_offset}"},
    {20030, "kt.raid.dg.1_2_x_cc_completed", "info", "DG${dg_id} CC has completed."},
    {30000, "kt.raid.vd.inconsist_fixed", "info", "Inconsistency for Virtual Drive ${vd_id} within Drive Group ${dg_id} has been fixed at: Virtual Drive block range: ${vd_offsets}."},
    {30001, "kt.raid.vd.inconsist_found", "critical", "Inconsistency found in Virtual Drive ${vd_id} of Drive Group ${dg_id} at: Virtual Drive block range: ${vd_offsets}."},
    {30002, "kt.raid.vd.created", "info", "Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created successfully."},
    {30003, "kt.raid.vd.deleted", "info", "Virtual Drive ${vd_id} for Drive Group ${dg_id} has been deleted."},
    {30004, "kt.raid.vd.stripe_cache_deleted", "info", "Stripe cache for Virtual Drive ${vd_id} on Drive Group ${dg_id} has been deleted."},
    {30005, "kt.raid.vd.stripe_cache_created", "info", "Stripe cache for Virtual Drive ${vd_id} on Drive Group ${dg_id} has been created successfully."},
    {30006, "kt.raid.vd.1_2_x_inconsist_fixed", "info", "DG${dg_id} inconsistency fixed at block ${dg_offset}: VD${vd_id} block ${vd_offset}"},
    {30007, "kt.raid.vd.1_2_x_inconsist_found", "critical", "DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"},
    {40001, "kt.raid.ctlr.temperature_over_gpu_max", "warning", "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU threshold of ${threshold_temp} degrees."},
    {40002, "kt.raid.ctlr.temperature_over_mem_max", "warning", "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU memory threshold of ${threshold_temp} degrees."},
    {40003, "kt.raid.ctlr.temperature_over_slowdown", "warning", "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, it will cause controller slowdown."},
    {40004, "kt.raid.ctlr.temperature_over_shutdown", "critical", "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, it will cause controller shutdown."},
    {40005, "kt.raid.ctlr.throttle_application_clock_setting", "warning", "Controller ${ctlr_id} clocks are limited by current setting of applications clocks. Throttle error code: ${error_code}."},
    {40006, "kt.raid.ctlr.throttle_display_clock_setting", "warning", "Controller ${ctlr_id} clocks are constrained by the current setting of display clocks. Throttle error code: ${error_code}."},
    {40007, "kt.raid.ctlr.throttle_hw_power_brake_slowdown", "warning", "Controller ${ctlr_id} is experiencing a power brake slowdown due to external power brake assertion. Throttle error code: ${error_code}."},
    {40008, "kt.raid.ctlr.throttle_hw_slowdown", "warning", "Controller ${ctlr_id} is currently experiencing throttling and hardware slowdown. Throttle error code: ${error_code}."},
    {40009, "kt.raid.ctlr.throttle_hw_thermal_slowdown", "warning", "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, Controller ${ctlr_id} is undergoing thermal slowdown because of excessive hardware temperature. Throttle error code: ${error_code}."},
    {40010, "kt.raid.ctlr.throttle_sw_power_brake_slowdown", "warning", "Controller ${ctlr_id}'s Software Power Scaling algorithm is actively reducing clock speeds below the requested levels. Throttle error code: ${error_code}."},
    {40011, "kt.raid.ctlr.throttle_sw_thermal_slowdown", "warning", "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, Controller ${ctlr_id} is currently experiencing a software-triggered thermal slowdown. Throttle error code: ${error_code}."},
    {40012, "kt.raid.ctlr.throttle_sync_boost", "warning", "Controller ${ctlr_id} has been included in a Sync boost group, set up using nvidia-smi or DCGM. Throttle error code: ${error_code}."},
    // Not in the earlier catalogs: a save that did not reach the configuration file, and the save
    // that did again.
    {40013, "kt.raid.ctlr.config_save_failed", "error", "The configuration could not be saved (error ${error_code}); changes stay in effect and the save is retried."},
    {40014, "kt.raid.ctlr.config_saved", "info", "The configuration has been saved again."},
    // Nor these: an event log that could not be read and was replaced, and events that could
    // not be kept while the log could not be written.
    {40015, "kt.raid.ctlr.event_log_replaced", "error", "The event log could not be read (${error}); it has been moved aside to ${file} and a new one started."},
    {40016, "kt.raid.ctlr.events_dropped", "warning", "${count} events could not be stored while the event log could not be written, and have been dropped."},
    // Nor these: a save whose file was written but not every drive's copy of it, and the save that
    // wrote them all again.
    {40017, "kt.raid.ctlr.config_copies_not_written", "error", "The configuration copy could not be written to ${drives} (error ${error_code}); the configuration file is saved, and the copy is written again with every save."},
    {40018, "kt.raid.ctlr.config_copies_written", "info", "The configuration copies have been written to the drives again."},
};

#undef PD_STATE
#undef DG_STATE

}  // namespace

// The returned array has static storage, so the pointer stays valid for the whole run and the
// caller must not free it. The count is written unconditionally, so it needs a real target.
const BuiltinEvent* builtin_events(size_t* count) {
  *count = std::size(kBuiltinEvents);
  return kBuiltinEvents;
}

std::string builtin_event_catalog_json() {
  // The ordered variant keeps members in insertion order, so each entry reads code, severity,
  // messages. The default JSON object type would sort the members by key instead.
  nlohmann::ordered_json catalog = nlohmann::ordered_json::object();
  // Members in name order, as a catalog file lists them.
  std::map<std::string, const BuiltinEvent*> by_name;
  // The map holds pointers into the static table, so no entry is copied. Sorting is by character
  // value: the ctlr names come first, then dg, legacy, pd and vd, whatever their codes. If two
  // entries had the same name, the later one would replace the earlier.
  for (const auto& e : kBuiltinEvents) by_name[e.name] = &e;
  // A braced list made up of pairs that start with a string becomes a JSON object, which is why
  // the single message has double braces around it. The text is stored under version "0", as the
  // table carries one version per event.
  for (const auto& [name, e] : by_name)
    catalog[name] = {{"code", e->code}, {"severity", e->severity}, {"messages", {{"0", e->message}}}};
  // The dump indents by two spaces and ends without a newline, so one is added to finish the last
  // line.
  return catalog.dump(2) + "\n";
}

// The match is exact and case-sensitive, so "Critical" gives 10 and not 40. The numbers rise with
// severity, which lets callers compare them, and the steps of ten leave room between levels.
int event_severity_from_string(std::string_view word) {
  if (word == "info") return 10;
  if (word == "warning") return 20;
  if (word == "error") return 30;
  if (word == "critical") return 40;
  if (word == "fatal") return 50;
  return 10;
}

// Both tables are built in local variables and moved to the caller at the very end. When the text
// can't be parsed, the function returns before that, and the caller's existing tables keep their
// contents. On success, the old contents are replaced, not merged.
bool build_event_catalog(std::string_view text, EventTypeMap* types, EventJsonMap* json_map, std::string* error) {
  std::vector<EventTableEntry> entries;
  if (!read_event_table(text, &entries, error)) return false;
  EventTypeMap t;
  EventJsonMap j;
  // The loop takes entries by non-const reference because their message texts are moved out below.
  // The entries are not used again afterwards.
  for (EventTableEntry& e : entries) {
    jvapi::EventJsonEntity entity;
    entity.set_code(e.code);
    entity.set_severity(e.severity);
    EventType type;
    // The two views treat an unknown severity word differently: the type gets 10, while the JSON
    // entity keeps the word as it was written.
    type.severity = event_severity_from_string(e.severity);
    // The highest version is the template; an entry without texts renders nothing.
    if (!e.messages.empty()) {
      // Versions are numbers, so the last key is the numerically highest: of versions 2 and 10, 10
      // is taken. Compared as text, "2" would have come last.
      type.message_version = e.messages.rbegin()->first;
      // The template has to be copied here, before the loop below moves the texts into the entity.
      // In the opposite order it could be left empty.
      type.message_template = e.messages.rbegin()->second;
    }
    // The entity's map has text keys, so version 3 is stored under "3". All versions are kept
    // here, while the type holds just the highest.
    for (auto& [version, message] : e.messages)
      (*entity.mutable_messages())[std::to_string(version)] = std::move(message);
    t.try_emplace(e.code, std::move(type));  // of two names with one code the first stays
    // By name the last entry wins, unlike by code. If two names share code 10001, the code table
    // describes the first of them, but both names appear in this table.
    j[e.name] = std::move(entity);
  }
  *types = std::move(t);
  *json_map = std::move(j);
  return true;
}

std::string render_event_message(std::string_view tmpl, const std::map<std::string, std::string>& keys) {
  std::string out;
  size_t i = 0;
  // At the top of each pass, i is the first template character not yet dealt with. Every pass
  // either leaves the loop or moves i forward, so the loop ends, and whatever remains is appended
  // after it.
  while (i < tmpl.size()) {
    size_t start = tmpl.find("${", i);
    if (start == std::string_view::npos) break;
    // The search starts behind the "${", and the first closing brace ends the key. An opening
    // inside a key is not treated specially: "${a${b}" looks up the key "a${b".
    size_t close = tmpl.find('}', start + 2);
    if (close == std::string_view::npos) break;  // no placeholder can close any more
    if (close == start + 2) {                    // "${}" is no placeholder
      // Only the text up to and including the dollar sign is copied, and the scan resumes at the
      // brace. For "x${}y", start is 1, so "x$" is appended and i becomes 2; the tail "{}y" then
      // completes the unchanged text.
      out.append(tmpl.substr(i, start + 1 - i));
      i = start + 1;
      continue;
    }
    out.append(tmpl.substr(i, start - i));
    // The key length leaves out the two opening characters. For "${pd_id}" at position 0, close is
    // 7 and the length is 7 - 0 - 2 = 5. A std::string is built because this map's default
    // comparison can't look up a string_view.
    auto it = keys.find(std::string(tmpl.substr(start + 2, close - start - 2)));
    // A missing value shows up as a visible mark and does not fail the message, so an event with
    // incomplete keys can still be displayed.
    out.append(it == keys.end() ? "???" : it->second);
    i = close + 1;
  }
  // This adds the text after the last placeholder, or everything from an unclosed "${" onwards
  // exactly as written. When the template ends with a placeholder, i equals its size, which substr
  // accepts and answers with an empty view.
  out.append(tmpl.substr(i));
  return out;
}
