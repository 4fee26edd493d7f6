// The GPU's one progress report switching to another DG while the worker reads it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "jolvoserver/service/testing/service_machine.h"
#include "jolvoserver/storage/cc_manager.h"
#include "jolvoserver/storage/physical_drive.h"

namespace {

using namespace std::chrono_literals;

// DG1 initialises, held half-way (the GPU runs at speed 0), while DG0 rebuilds or is checked
// from 0: a reading of DG0 that took DG1's fields moves DG0 to 1500.
class ProgressReportTest : public ServiceMachineTest {
 protected:
  void SetUp() override {
    ServiceMachineTest::SetUp();
    add_dg(0, {1, 2}, 1);
    auto& init = add_dg(1, {3, 4});
    init.set_flags(jvapi::DGF_INIT);
    init.set_sync_pos(1500);
    sim::gpusim::set_speed(0);
  }
  void TearDown() override {
    set_progress_read_hook(nullptr);
    sim::gpusim::hold_reports(false);
    ServiceMachineTest::TearDown();
  }
  // Both tasks taken up by the run; from then on only the test writes the report.
  void hold_the_report() {
    bool taken = false;
    for (int i = 0; i < 500 && !taken; ++i) {
      taken = sim::gpusim::report_progress(0) && sim::gpusim::report_progress(1);
      if (!taken) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(taken);
    sim::gpusim::hold_reports(true);
    ASSERT_TRUE(sim::gpusim::report_progress(0));
    ASSERT_EQ(ipc_load(service->ipc_page()->progress_dg), 0);
  }
  // DG0's member fails and the spare PD 5 rebuilds it; the report is the test's from then on.
  void rebuild_dg0_onto_a_spare() {
    add_pd(5);
    (*msg().mutable_pd_map_v3())[5].set_flags(jvapi::PDF_HOTSPARE);
    (*msg().mutable_hotspares())[-1].add_pd_guids(fake_guid(5));
    start();
    sim::gpusim::fail_pd(pd(1)->drive_number, 3);
    ASSERT_TRUE(passes_until([&] { return dg(0).state == jvapi::DGS_RECOVERY && pd(5)->state == jvapi::PDS_REBUILD; }));
    ASSERT_NO_FATAL_FAILURE(hold_the_report());
  }
  static void switch_to_dg1(int step) {
    if (step == 0) sim::gpusim::report_progress(1);
  }
  // To DG1 before `done` is loaded, and back to DG0 before `total`: DG0 is named before and
  // after, with DG1's `done` in between.
  static void switch_to_dg1_and_back(int step) {
    if (step == 0) sim::gpusim::report_progress(1);
    if (step == 1) sim::gpusim::report_progress(0);
  }
};

TEST_F(ProgressReportTest, ARebuildIgnoresAReportThatSwitchedToAnotherDg) {
  ASSERT_NO_FATAL_FAILURE(rebuild_dg0_onto_a_spare());

  set_progress_read_hook(switch_to_dg1);
  access().run_passes();
  set_progress_read_hook(nullptr);
  access().locked([&] {
    EXPECT_EQ(pd(5)->rebuild_pos, 0u);
    EXPECT_EQ(pd(5)->state, jvapi::PDS_REBUILD);
    EXPECT_EQ(dg(1).sync_pos, 1500u);
  });
  // Read whole, DG1's report still lands on DG1.
  access().run_passes();
  access().locked([&] {
    EXPECT_EQ(pd(5)->rebuild_pos, 0u);
    EXPECT_EQ(dg(1).sync_pos, 1500u);
  });
}

TEST_F(ProgressReportTest, ARebuildIgnoresAReportThatSwitchedToAnotherDgAndBack) {
  ASSERT_NO_FATAL_FAILURE(rebuild_dg0_onto_a_spare());

  set_progress_read_hook(switch_to_dg1_and_back);
  access().run_passes();
  set_progress_read_hook(nullptr);
  access().locked([&] {
    EXPECT_EQ(pd(5)->rebuild_pos, 0u) << "DG1's done taken for DG0";
    EXPECT_EQ(pd(5)->state, jvapi::PDS_REBUILD);
  });
}

TEST_F(ProgressReportTest, ACheckIgnoresAReportThatSwitchedToAnotherDg) {
  start();
  auto cc = access().cc_manager();
  ASSERT_NE(cc, nullptr);
  access().locked([&] {
    ASSERT_EQ(cc->start_manual_task({0}, jvapi::CCP_STOP_ON_ERROR, access().dgs()), 0);
    dg(0).sync_to_gpu();
    service->kick_gpu_thread(false);
  });
  ASSERT_NE(ipc_load(service->ipc_page()->dg_current[0][5]), 0);
  ASSERT_NO_FATAL_FAILURE(hold_the_report());

  // The check's own pass alone: the worker's rebuild pass would read (and switch) first.
  set_progress_read_hook(switch_to_dg1);
  access().locked([&] { cc->poll_tasks(access().dgs(), service->ipc_page(), access().gpu()); });
  set_progress_read_hook(nullptr);
  access().locked([&] {
    ASSERT_TRUE(cc->cur_task().running());
    EXPECT_EQ(cc->cur_task().sub_tasks(0).cur_pos(), 0u);
  });
}

}  // namespace
