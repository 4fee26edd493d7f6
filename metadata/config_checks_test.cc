#include "metadata/config_checks.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// A RAID5 DG0 over PDs 0..2 of 900 blocks, its reserved head stripe (2 blocks) before VD0 and VD1.
jvapi::JolvoConfig sound() {
  jvapi::JolvoConfig c;
  c.set_config_ver(4);
  c.set_config_epoch(7);
  auto& dg = (*c.mutable_dg_map())[0];
  dg.set_dg_id(0), dg.set_mode(jvapi::DGM_RAID5), dg.set_block_num(900), dg.set_flags(jvapi::DGF_SKIP_HEAD_STRIPE);
  for (int i = 0; i < 3; ++i) {
    auto& pd = (*c.mutable_pd_map_v3())[i];
    pd.set_pd_id(i), pd.set_guid("nqn.test:" + std::to_string(i)), pd.set_pd_type(jvapi::PDT_NVME_PCI);
    (*dg.mutable_physical_drives_map())[i] = pd.guid();
  }
  uint64_t at = 2;
  for (int v : {0, 1}) {
    auto& vd = (*dg.mutable_virtual_drives_map())[v];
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

}  // namespace
