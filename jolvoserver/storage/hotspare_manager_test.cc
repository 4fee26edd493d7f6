/*
 * Drives the hot-spare bookkeeping with group members turned into unconfigured drives, and checks
 * the maps, the drive flags and the saved message against each other. The cases cover the choice
 * between dedicated and global spares, the filter on state and size, removal by drive and by
 * group, and a save followed by a load into a second manager.
 */
#include "jolvoserver/storage/hotspare_manager.h"

#include <gtest/gtest.h>

#include "jolvoserver/storage/testing/group_machine.h"

namespace {

class HotspareTest : public GroupMachineTest {
 protected:
  // An unconfigured good drive named `guid`.
  PhysicalDrivePtr spare(const std::string& guid, uint64_t sects, int number) {
    // The GUID is replaced before the manager sees the drive, since its maps are keyed by it.
    // Clearing the flags and recomputing the state makes the member unconfigured good.
    auto pd = member(number, sects);
    pd->guid = guid;
    pd->flags = 0;
    pd->update_state(0);
    return pd;
  }
  HotspareManager hs{storage};
};

TEST_F(HotspareTest, DedicatedSparesAreUsedExclusivelyWhileTheGroupHasAny) {
  auto small = spare("A", 100, 1), global = spare("G", 10000, 2);
  HotspareManager::set_spare(hs, small, {1});
  HotspareManager::set_spare(hs, global, {-1});
  ASSERT_EQ(small->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_TRUE(small->flags & jvapi::PDF_HOTSPARE);

  // The stale entry shows that a search without a fitting spare still empties the output.
  std::set<std::string> c = {"stale"};
  EXPECT_EQ(hs.pick_spare(1, 5000, c), -2);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(hs.pick_spare(2, 5000, c), 0);
  EXPECT_EQ(c, std::set<std::string>{"G"});

  hs.remove_spare("A");
  EXPECT_FALSE(small->flags & jvapi::PDF_HOTSPARE);
  ASSERT_TRUE(hs.dg_spares.count(1));
  // The empty set stays, and the next pick for group 1 reaches G.
  EXPECT_TRUE(hs.dg_spares[1].empty());
  EXPECT_EQ(hs.pick_spare(1, 5000, c), 0);
  EXPECT_EQ(c, std::set<std::string>{"G"});

  hs.save_hotspares();
  const auto& saved = storage.config->message().hotspares();
  ASSERT_EQ(saved.count(1), 1u);
  EXPECT_EQ(saved.at(1).pd_guids_size(), 0);
  ASSERT_EQ(saved.at(-1).pd_guids_size(), 1);
  EXPECT_EQ(saved.at(-1).pd_guids(0), "G");
}

TEST_F(HotspareTest, OnlyReadySparesOfEnoughSizeAreOfferedInGuidOrder) {
  std::set<std::string> c;
  EXPECT_EQ(hs.pick_spare(0, 1, c), -2) << "no spares at all";
  auto b = spare("b", 9000, 1), a = spare("a", 8000, 2), small = spare("c", 10, 3), gone = spare("d", 9000, 4),
       bad = spare("e", 9000, 5);
  for (auto& pd : {b, a, small, gone, bad}) HotspareManager::set_spare(hs, pd, {-1});
  // Both drives keep their spare flag and have enough sectors, so only their state can exclude
  // them.
  gone->update_state(-1);
  bad->flags |= jvapi::PDF_ERROR;
  bad->update_state(0);
  ASSERT_EQ(gone->state, jvapi::PDS_MISSING);
  ASSERT_EQ(bad->state, jvapi::PDS_UNCONFIGURED_BAD);
  // Drive a has exactly 8000 sectors, so the size limit is inclusive.
  EXPECT_EQ(hs.pick_spare(3, 8000, c), 0);
  EXPECT_EQ(c, (std::set<std::string>{"a", "b"}));
}

TEST_F(HotspareTest, TargetsComeAndGo) {
  auto pd = spare("S", 100, 1);
  HotspareManager::set_spare(hs, pd, {0});
  HotspareManager::set_spare(hs, pd, {1});
  std::set<int> dgs = {7};
  ASSERT_EQ(hs.get_spare_dgs("S", dgs), 0);
  EXPECT_EQ(dgs, (std::set<int>{0, 1}));
  hs.remove_dg(0);
  // Group 1 still uses the spare, so losing group 0 must not clear the flag.
  EXPECT_TRUE(pd->flags & jvapi::PDF_HOTSPARE);
  hs.remove_dg(1);
  EXPECT_FALSE(pd->flags & jvapi::PDF_HOTSPARE);
  dgs = {7};
  EXPECT_EQ(hs.get_spare_dgs("S", dgs), -2);
  // A failed lookup leaves the caller's set as it was.
  EXPECT_EQ(dgs, std::set<int>{7});
  EXPECT_TRUE(hs.spare_drives.empty());
  EXPECT_TRUE(hs.dg_spares.empty());
  hs.remove_dg(5);  // no entry: nothing happens
  hs.remove_spare("S");
}

TEST_F(HotspareTest, SavedBookkeepingLoadsBackAndUnknownGuidsAreDropped) {
  auto x = spare("x", 100, 1), y = spare("y", 100, 2);
  HotspareManager::set_spare(hs, y, {0, 2});
  HotspareManager::set_spare(hs, x, {-1});
  hs.save_hotspares();
  (*storage.config->message().mutable_hotspares())[2].add_pd_guids("nobody");

  // Cleared so that the flags seen at the end can only come from the load.
  x->flags = y->flags = 0;
  HotspareManager loaded(storage);
  HotspareManager::load_hotspares(loaded, {{"x", x}, {"y", y}});
  EXPECT_EQ(loaded.dg_spares, hs.dg_spares);
  EXPECT_EQ(loaded.spare_targets, hs.spare_targets);
  EXPECT_EQ(loaded.spare_drives.size(), 2u);
  EXPECT_FALSE(loaded.spare_drives.count("nobody"));
  EXPECT_TRUE(x->flags & jvapi::PDF_HOTSPARE);
  EXPECT_TRUE(y->flags & jvapi::PDF_HOTSPARE);
}

}  // namespace
