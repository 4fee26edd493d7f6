/*
 * Pins down which stored configurations the start takes, the exact text of each refusal, and which
 * fields the repair resets. Both tests begin from the valid configuration built by `sound()` and
 * edit it, so an outcome can be traced to the edit. The first runs a table of edits through
 * `config_unfit_for_start`; the second judges `repair_config_fields` by its lines, by the fields
 * afterwards and by what it leaves untouched. The boundary cases rest on the sizes and offsets set
 * in `sound()`, so new numbers there need new expectations below.
 */
#include "metadata/config_checks.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>

namespace {

// A RAID5 DG0 over PDs 0..2 of 900 blocks, its reserved head stripe (2 blocks) before VD0 and VD1.
jvapi::JolvoConfig sound() {
  jvapi::JolvoConfig c;
  // Layout 4 turns on every check that depends on the layout: VD offsets from 1, stripe cache
  // links from 2, PD records from 3.
  c.set_config_ver(4);
  c.set_config_epoch(7);
  auto& dg = (*c.mutable_dg_map())[0];
  dg.set_dg_id(0), dg.set_mode(jvapi::DGM_RAID5), dg.set_block_num(900), dg.set_flags(jvapi::DGF_SKIP_HEAD_STRIPE);
  for (int i = 0; i < 3; ++i) {
    auto& pd = (*c.mutable_pd_map_v3())[i];
    pd.set_pd_id(i), pd.set_guid("nqn.test:" + std::to_string(i)), pd.set_pd_type(jvapi::PDT_NVME_PCI);
    (*dg.mutable_physical_drives_map())[i] = pd.guid();
  }
  // RAID5 over three drives has two data drives, so the head stripe takes blocks 0 and 1. VD0 then
  // covers 2..401 and VD1 402..801, which leaves 98 of the 900 blocks free.
  uint64_t at = 2;
  for (int v : {0, 1}) {
    auto& vd = (*dg.mutable_virtual_drives_map())[v];
    // A negative link means no stripe cache. A 0 here would decode to DG0/VD0, and VD0 would be
    // refused for naming itself.
    vd.set_vd_id(v), vd.set_block_offset(at), vd.set_block_num(400), vd.set_cache_dg_vd_id(-1);
    vd.set_nqn("nqn.test:vd" + std::to_string(v)), vd.set_model("VD"), vd.set_serial("S"), vd.set_fw_rev("1");
    at += 400;
  }
  return c;
}

TEST(ConfigChecksTest, TheStartsRulesAndWhatOldLayoutsLeaveToTheUpgrade) {
  auto vd = [](jvapi::JolvoConfig& c, int v) -> jvapi::VirtualDriveConfig& {
    return (*(*c.mutable_dg_map())[0].mutable_virtual_drives_map())[v];
  };
  struct Case {
    const char* name;
    std::function<void(jvapi::JolvoConfig&)> edit;
    std::string why;  // empty: taken
  } const cases[] = {
      {"sound", [](auto&) {}, ""},
      {"VD0 over the head stripe", [&](auto& c) { vd(c, 0).set_block_offset(0); },
       "DG0/VD0 starts at block 0, not at block 2 where the DG's free blocks begin"},
      {"a gap after VD0", [&](auto& c) { vd(c, 1).set_block_offset(403); },
       "DG0/VD1 starts at block 403, not at block 402 where DG0/VD0 ends"},
      {"VD1 to the last block", [&](auto& c) { vd(c, 1).set_block_num(498); }, ""},
      {"VD1 one block past it", [&](auto& c) { vd(c, 1).set_block_num(499); },
       "DG0/VD1 of 499 blocks at block 402 ends past the 900 blocks of DG0"},
      {"a model of 41 bytes", [&](auto& c) { vd(c, 1).set_model(std::string(41, 'm')); },
       "DG0/VD1 has an NQN of 12 bytes, a model of 41, a serial of 1 and a firmware revision of 1 (1..222, 1..40, "
       "1..20 and 1..8)"},
      {"33 members", [](auto& c) {
         // Indexes 3..32 join the three members already there, 33 in all. The new ones have no PD
         // records, but the count is judged before the single members, so the count is what gets
         // reported.
         auto& dg = (*c.mutable_dg_map())[0];
         dg.set_mode(jvapi::DGM_RAID0);
         for (int i = 3; i < 33; ++i) (*dg.mutable_physical_drives_map())[i] = "nqn.test:" + std::to_string(i);
       },
       "DG0: Invalid number of PDs for RAID0: 33"},
      {"the last epoch", [](auto& c) { c.set_config_epoch(UINT64_MAX); },
       "config_epoch 18446744073709551615 cannot grow: the next save would wrap it to 0"},
      // Layout 2 kept its PD records elsewhere; layout 0 had no VD offsets. The upgrade makes both.
      {"layout 2 without PD records", [](auto& c) { c.set_config_ver(2), c.mutable_pd_map_v3()->clear(); }, ""},
      {"layout 3 without PD records", [](auto& c) { c.set_config_ver(3), c.mutable_pd_map_v3()->clear(); },
       "DG0 member nqn.test:0 has no PD record"},
      {"layout 0 without offsets", [&](auto& c) { c.set_config_ver(0), vd(c, 1).set_block_offset(0); }, ""},
  };
  for (const Case& c : cases) {
    jvapi::JolvoConfig config = sound();
    c.edit(config);
    EXPECT_EQ(config_unfit_for_start(config), c.why) << c.name;
  }
}

// Each field outside its range is set to the value named in its line; fields in range, 0 among
// them, are left as they are and say nothing.
TEST(ConfigChecksTest, FieldsOutsideTheirRangeAreSetByName) {
  jvapi::JolvoConfig c = sound();
  // This refers into `c`, so the expectations after the repair read the repaired record through
  // it.
  auto& dg = (*c.mutable_dg_map())[0];
  dg.set_rebuild_speed(static_cast<jvapi::RebuildSpeed>(7));
  dg.set_init_type(static_cast<jvapi::DriveGroupInitType>(-1));
  c.mutable_cc_conf()->set_schedule_mode(static_cast<jvapi::CCScheduleMode>(99));
  c.mutable_cc_conf()->set_policy(static_cast<jvapi::CCPolicy>(3));
  c.mutable_cc_conf()->set_base_epoch(UINT64_MAX);
  (*c.mutable_pd_map_v3())[1].set_restricted_nr_sects(UINT64_MAX);
  (*c.mutable_pd_map_v3())[2].set_restricted_nr_sects(UINT64_MAX / 512);
  const std::vector<std::string> lines = repair_config_fields(c);
  // The repair goes through DG records, then the CC settings, then PDs. The PD map has no fixed
  // order, but only PD1 yields a line, so the whole list can be compared.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "DG0 record has rebuild_speed 7, which is no value of its type; set to RBS_HIGH",
                       "DG0 record has init_type -1, which is no value of its type; set to DGIT_DEFAULT",
                       "CC record has schedule_mode 99, which is no value of its type; set to CCS_OFF",
                       "CC record has policy 3, which is no value of its type; set to CCP_NONE",
                       "CC record has base_epoch 18446744073709551615, past 9223372036854775807; set to 0",
                       "PD1 record has restricted_nr_sects 18446744073709551615, more bytes than 64 bits count and "
                       "more than any drive holds; set to 0 (no limit)"}));
  EXPECT_EQ(dg.rebuild_speed(), jvapi::RBS_HIGH);
  EXPECT_EQ(dg.init_type(), jvapi::DGIT_DEFAULT);
  EXPECT_EQ(c.cc_conf().schedule_mode(), jvapi::CCS_OFF);
  EXPECT_EQ(c.cc_conf().policy(), jvapi::CCP_NONE);
  EXPECT_EQ(c.cc_conf().base_epoch(), 0u);
  EXPECT_EQ(c.pd_map_v3().at(1).restricted_nr_sects(), 0u);
  // Exactly the largest size whose bytes still fit 64 bits, so it is kept; one sector more would
  // be reset to 0.
  EXPECT_EQ(c.pd_map_v3().at(2).restricted_nr_sects(), UINT64_MAX / 512);
  // The start's checks read none of the repaired fields, so this shows that the repair left the
  // ids, offsets and links they do read intact.
  EXPECT_TRUE(config_unfit_for_start(c).empty());
  // What is in range, the placeholder speed of older files among it, is kept without a word.
  jvapi::JolvoConfig kept = sound();
  (*kept.mutable_dg_map())[0].set_rebuild_speed(jvapi::RBS_PLACE_HOLDER);
  // `sound()` has no CC settings, and the repair skips them when absent; setting them here brings
  // their checks into play.
  kept.mutable_cc_conf()->set_schedule_mode(jvapi::CCS_MONTHLY);
  kept.mutable_cc_conf()->set_base_epoch(static_cast<uint64_t>(INT64_MAX));
  const jvapi::JolvoConfig before = kept;
  EXPECT_TRUE(repair_config_fields(kept).empty());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(kept, before));
}

}  // namespace
