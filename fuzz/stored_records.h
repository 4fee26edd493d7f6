// What a stored configuration holds, as the targets over its load and its start check it against
// the input itself: every PD, DG and VD record, spare-list entry and stored SED key of the input's
// lenient parse is still there afterwards, except what one of the rules below drops. Each rule is
// written here from what the load and the start are meant to do, not from their code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "jolvoapi_private.pb.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "schema/jvapi_text.h"

namespace fuzz {

struct StoredKey {
  bool protected_form = false;
  std::string value;  // the protected form as stored, else the key itself
};

struct StoredRecords {
  std::map<int32_t, std::string> pds;                // PD record key -> its GUID
  std::set<int32_t> dgs;                             // DG record keys
  std::set<std::pair<int32_t, int32_t>> vds;         // DG record key, VD record key
  std::map<std::pair<int32_t, int32_t>, uint64_t> vd_offsets;  // the same keys -> first block
  std::set<std::pair<int32_t, std::string>> spares;  // list key (-1: every DG), GUID
  std::map<std::pair<std::string, uint32_t>, StoredKey> keys;  // GUID, locking range
};

// A protected key as the host writes it: the marker, then base64 (whole quads, at most two '=' at
// the end). Anything else behind the marker is damage.
inline bool protected_key_sound(std::string_view value) {
  constexpr std::string_view marker = "jvdp1:";
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string_view text = value.substr(marker.size());
  if (text.size() % 4 != 0) return false;
  for (int pad = 0; pad < 2 && !text.empty() && text.back() == '='; ++pad) text.remove_suffix(1);
  return text.find_first_not_of(alphabet) == std::string_view::npos;
}

// What the load must keep of `input`. Rules: a file of a newer layout loads nothing; texts are
// made valid UTF-8 (a GUID among them); a layout before 3 gets a PD record for every entry of its
// PD id map, under that entry's GUID; a VD starts at the block it names, but in layout 0, which
// kept no offsets, where the VD before it in id order ends (the first at block 0), when its DG's
// VD ids are 0..n-1; a protected key that is damaged is dropped; of two key GUIDs that read alike
// once made valid UTF-8, the one that was not valid may be dropped.
inline StoredRecords kept_by_load(const jvapi::JolvoConfig& input) {
  StoredRecords r;
  if (input.config_ver() > CURRENT_CONFIG_VER) return r;
  for (auto& [key, pd] : input.pd_map_v3()) r.pds[key] = jvapi::valid_utf8(pd.guid());
  if (input.config_ver() < 3)
    for (auto& [id, guid] : input.pd_id_map()) r.pds[id] = jvapi::valid_utf8(guid);
  for (auto& [key, dg] : input.dg_map()) {
    r.dgs.insert(key);
    for (auto& [vd, record] : dg.virtual_drives_map()) {
      r.vds.insert({key, vd});
      if (input.config_ver() >= 1) r.vd_offsets[{key, vd}] = record.block_offset();
    }
    const auto& vds = dg.virtual_drives_map();
    const int32_t n = static_cast<int32_t>(vds.size());
    bool in_order = input.config_ver() == 0;
    for (int32_t vd = 0; in_order && vd < n; ++vd) in_order = vds.contains(vd);
    uint64_t at = 0;
    for (int32_t vd = 0; in_order && vd < n; at += vds.at(vd).block_num(), ++vd) r.vd_offsets[{key, vd}] = at;
  }
  for (auto& [key, list] : input.hotspares())
    for (auto& guid : list.pd_guids()) r.spares.insert({key, jvapi::valid_utf8(guid)});
  std::map<std::string, int> readings;
  for (auto& [guid, unused] : input.sed_conf().key_map()) ++readings[jvapi::valid_utf8(guid)];
  for (auto& [guid, sed] : input.sed_conf().key_map()) {
    const std::string valid = jvapi::valid_utf8(guid);
    if (valid != guid && readings[valid] > 1) continue;
    for (auto& [range, value] : sed.range_key()) {
      if (value.starts_with("jvdp1:")) {
        if (protected_key_sound(value)) r.keys[{valid, range}] = {true, value};
      } else {
        r.keys[{valid, range}] = {false, legacy_sed_xor(value, guid)};
      }
    }
  }
  return r;
}

// What the start must keep of `input`: what the load keeps, less what these rules drop. Rules: a
// dedicated spare list of a DG that has no record goes; a spare that is a member of a DG is no
// spare; a spare naming no PD record may go.
inline StoredRecords kept_by_start(const jvapi::JolvoConfig& input) {
  StoredRecords r = kept_by_load(input);
  std::set<std::string> members, records;
  for (auto& [key, dg] : input.dg_map())
    for (auto& [index, guid] : dg.physical_drives_map()) members.insert(jvapi::valid_utf8(guid));
  for (auto& [key, guid] : r.pds) records.insert(guid);
  std::erase_if(r.spares, [&](const std::pair<int32_t, std::string>& spare) {
    return (spare.first != -1 && !r.dgs.contains(spare.first)) || members.contains(spare.second) ||
           !records.contains(spare.second);
  });
  return r;
}

[[noreturn]] inline void records_lost(const char* where, const std::string& what) {
  std::fprintf(stderr, "%s: %s of the input is lost\n", where, what.c_str());
  std::abort();
}

// Every record of `want` is in `got`. `store` reads the keys back (its message is `got`), so that
// a key stored in the earlier form is checked as the key it is; `taken`: GUIDs a DG took as
// members since, which are no spares any more.
inline void check_records(const char* where, const StoredRecords& want, const jvapi::JolvoConfig& got,
                          const JolvoConfig& store, const std::set<std::string>& taken = {}) {
  for (auto& [key, guid] : want.pds) {
    auto it = got.pd_map_v3().find(key);
    if (it == got.pd_map_v3().end()) records_lost(where, "PD record " + std::to_string(key));
    if (it->second.guid() != guid) records_lost(where, "the GUID " + guid + " of PD record " + std::to_string(key));
  }
  for (int32_t key : want.dgs)
    if (!got.dg_map().contains(key)) records_lost(where, "DG record " + std::to_string(key));
  for (auto& [dg, vd] : want.vds)
    if (!got.dg_map().contains(dg) || !got.dg_map().at(dg).virtual_drives_map().contains(vd))
      records_lost(where, "VD record " + std::to_string(dg) + "/" + std::to_string(vd));
  for (auto& [at, offset] : want.vd_offsets) {
    const uint64_t got_offset = got.dg_map().at(at.first).virtual_drives_map().at(at.second).block_offset();
    if (got_offset != offset)
      records_lost(where, "the offset " + std::to_string(offset) + " of VD record " + std::to_string(at.first) + "/" +
                              std::to_string(at.second) + " (now " + std::to_string(got_offset) + ")");
  }
  for (auto& [list, guid] : want.spares) {
    if (taken.contains(guid)) continue;
    auto it = got.hotspares().find(list);
    bool found = false;
    if (it != got.hotspares().end())
      for (auto& g : it->second.pd_guids()) found = found || g == guid;
    if (!found) records_lost(where, "spare " + guid + " of list " + std::to_string(list));
  }
  for (auto& [at, key] : want.keys) {
    const std::string what = "SED key of " + at.first + " range " + std::to_string(at.second);
    auto g = got.sed_conf().key_map().find(at.first);
    if (g == got.sed_conf().key_map().end() || !g->second.range_key().contains(at.second)) records_lost(where, what);
    if (key.protected_form ? g->second.range_key().at(at.second) != key.value
                           : store.get_sed_key(at.first, at.second) != key.value)
      records_lost(where, "the value of the " + what);
  }
}

}  // namespace fuzz
