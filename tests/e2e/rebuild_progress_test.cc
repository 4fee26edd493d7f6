// A rebuild's progress as the client shows it follows the GPU's own report, whose position and
// end are the group's 4 KiB blocks.
#include <cstdio>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using RebuildProgressTest = E2eTest;

std::string percent(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%2.2f%%", value);
  return text;
}

TEST_F(RebuildProgressTest, TheShownPercentageIsTheGpusReport) {
  expect_error_line("state has transitioned from online to failed.");
  expect_error_line("state has transitioned from optimal to degraded.");
  start_server();
  create_pds(3);
  ctl_expect({"create", "dg", "RAID1", "0", "1"});
  ctl_expect({"create", "vd", "0"});
  ctl_expect({"edit", "pd", "2", "hotspare", "0"});
  sim({"gpu", "speed", "blocks_per_second=20000"});
  gpu_fail_pd(1);
  ASSERT_TRUE(eventually([&] {
    json pd = describe_pd(2);
    return pd.at("State") == "REBUILD" && pd.at("Progress") != "" && pd.at("Progress") != "0.00%";
  })) << describe_pd(2).dump(2);
  // Held where it is: the report stays, and the server's reading of it catches up.
  sim({"gpu", "speed", "blocks_per_second=0"});
  json report = sim_json({"gpu", "status"}).at("progress");
  ASSERT_EQ(report.at("dg"), 0) << report.dump();
  const double done = report.at("done").get<double>(), total = report.at("total").get<double>();
  ASSERT_GT(total, 0) << report.dump();
  const std::string want = percent(100.0 * done / total);
  EXPECT_TRUE(eventually([&] { return describe_pd(2).at("Progress") == want; }))
      << want << " " << report.dump() << "\n" << describe_pd(2).dump(2);
  bool listed = false;
  for (auto& row : ctl_json({"list", "pd"}))
    if (row.at("PdId") == 2) listed = row.at("Progress") == want;
  EXPECT_TRUE(listed) << want << "\n" << ctl_json({"list", "pd"}).dump(2);

  sim({"gpu", "speed", "blocks_per_second=67108864"});
  EXPECT_TRUE(eventually([&] { return dg_state(0) == "OPTIMAL"; })) << describe_dg(0).dump(2);
}

}  // namespace
}  // namespace e2e
