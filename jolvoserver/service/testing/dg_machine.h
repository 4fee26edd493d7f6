// A started service over NVMe drives of the simulated machine (unconfigured, media blank) beside
// simulated-drive groups from a stored configuration, for the group operations and the queries.
#pragma once

#include <algorithm>
#include <fstream>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/service/testing/service_machine.h"
#include "jolvoserver/storage/physical_drive.h"
#include "port/sim/nvme_identity.h"

class DgMachineTest : public ServiceMachineTest {
 protected:
  using ServiceMachineTest::ServiceMachineTest;
  // The kinds the notifier noted since the last push, as one push hands them out (and clears).
  std::vector<int> pushed() {
    struct Recorder : ResourceUpdateListener {
      void on_resource_change(const jvapi::ResourceChangeInfo& info) override {
        types.assign(info.types().begin(), info.types().end());
      }
      void cancel_call() override {}
      std::vector<int> types;
    } recorder;
    notifier->add_listener(&recorder);
    notifier->push();
    notifier->remove_listener(&recorder);
    return recorder.types;
  }
  static std::vector<int> all_kinds() { return {jvapi::JOLVO_PD, jvapi::JOLVO_DG, jvapi::JOLVO_VD, jvapi::JOLVO_CC}; }

  static std::string nqn(int controller) {
    return sim::nvme_nqn(sim::Machine::get().section("nvme")[controller]);
  }
  // PD `pd_id` on NVMe controller `controller`, in no group.
  void nvme_pd(int pd_id, int controller) {
    add_pd(pd_id, -1, jvapi::PDT_NVME_PCI);
    auto& r = (*msg().mutable_pd_map_v3())[pd_id];
    r.set_guid(nqn(controller));
    // Blank simulated media carry no copy of the configuration.
    r.set_flags(jvapi::PDF_NO_METADATA);
  }
  void spare(int pd_id, int dg_id) {
    (*msg().mutable_hotspares())[dg_id].add_pd_guids(msg().pd_map_v3().at(pd_id).guid());
  }
  // The log since the last start. It is captured from before the service's threads exist: a
  // capture begun while they log could meet a logger they have just made again.
  LogCapture& captured() { return *log_capture; }
  void start() {
    log_capture.reset();
    log_capture = std::make_unique<LogCapture>();
    ServiceMachineTest::start();
  }
  // The running service stopped and a new one started over the files it left.
  void restart() {
    service->stop();
    reload_service();
    start();
  }

  PhysicalDrivePtr pd(int pd_id) {
    for (auto& [guid, p] : service->physical_drives())
      if (p->pd_id == pd_id) return p;
    return nullptr;
  }
  // The configuration as the file holds it.
  jvapi::JolvoConfig saved() {
    jvapi::JolvoConfig m;
    EXPECT_TRUE(m.ParseFromString(read_host_file(config_file_path())));
    return m;
  }
  static bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
  }
  static std::string diff(const google::protobuf::Message& a, const google::protobuf::Message& b) {
    google::protobuf::util::MessageDifferencer d;
    std::string out;
    d.ReportDifferencesToString(&out);
    d.Compare(a, b);
    return out;
  }
  uint64_t kicks() const { return ipc_load(service->ipc_page()->ipc_ver_requested); }
  // (event code, its "dg_id" key) of every group created or deleted, in the order stored.
  std::vector<std::pair<int, std::string>> dg_events() const {
    std::vector<EventRecord> list;
    if (event_log) event_log->list_events(0, ~uint64_t{0} >> 1, 0, list);
    std::vector<std::pair<int, std::string>> out;
    for (auto& e : list)
      if (e.event_type == 20009 || e.event_type == 20010) {
        auto key = e.keys.find("dg_id");
        out.emplace_back(static_cast<int>(e.event_type), key == e.keys.end() ? "" : key->second);
      }
    return out;
  }
  // The backing file of NVMe controller `controller`.
  std::string image(int controller) const {
    return machine.folder() + "/disks/nvme" + std::to_string(controller) + ".img";
  }
  void write_image(int controller, uint64_t offset, const std::string& bytes) const {
    std::fstream f(image(controller), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string read_image(int controller, uint64_t offset, size_t length) const {
    std::ifstream f(image(controller), std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    std::string out(length, '\0');
    f.read(out.data(), static_cast<std::streamsize>(length));
    return out;
  }

 private:
  std::unique_ptr<LogCapture> log_capture;
};
