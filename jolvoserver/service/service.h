// The one RAID management service object: start-up from the stored configuration, the GPU thread
// that owns the kernel runs, the worker, device events, the operation frame and the orderly stop.
//
// Lock order (never take an earlier one while holding a later one):
//   0. g_host_mutex (host/service_host.h): the host's stop check and device-event dispatch hold it
//      around their calls into the service
//   1. service_mutex: every management operation, device event, worker cycle, Initialize, stop
//   2. gpu_mutex: the IPC version handshake and gpu_thread_enabled; kicks are made holding 1
//   3. copies_mutex: save_config's record of the drives without a copy, held while it logs the
//      copies' events
//   4. locks inside the storage model, the notifier, the event database and the LED manager
// The GPU thread never takes service_mutex: it works on the maps only while a kicker, holding
// service_mutex, waits for its answer. Nothing that may wait for the GPU thread runs under a lock
// that the GPU thread takes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "jolvoapi_async.pb.h"
#include "jolvoapi_private.pb.h"
#include "jolvoapi_public.pb.h"
#include "jolvoserver/gpu/device_tables.h"
#include "jolvoserver/gpu/kernel_launch.h"
#include "jolvoserver/persistence/event_codes.h"
#include "jolvoserver/persistence/shutdown_cleaner.h"
#include "jolvoserver/storage/cc_manager.h"
#include "jolvoserver/storage/drive_group.h"
#include "jolvoserver/storage/hotspare_manager.h"
#include "jolvoserver/storage/storage_context.h"

namespace grpc {
class ServerContext;
}

class DMASpace;
class GPUDevice;
class JolvoConfig;
class JolvoEventDB;
class JolvoHandle;
class JolvoLedManager;
class JolvoPhysicalDrive;
class ResourceUpdateNotifier;
struct ReplacedMember;
struct ReplacementDevice;

inline constexpr const char* kNotActivatedText = "Service not activated";
inline constexpr const char* kRebootText =
    "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot system to active "
    "service.";

// The PD records of one start-up share this mutex; Initialize passes it to every init_pd task.
using PdInitMutex = std::mutex;

// The start's checks of a stored configuration, in the order Initialize runs them. The first
// refuses records that cannot describe a real system (0 or kErrInvalid, the record named in the
// log); the second brings records that disagree with the DG member maps in line with them (one warn
// line each). A configuration the service keeps passes the first and is left alone by the second.
int validate_config(const jvapi::JolvoConfig& c);
void repair_config(jvapi::JolvoConfig& c);

class JolvoService {
 public:
  // The event log (empty: it could not be opened, and the start fails) and the LED manager are
  // the caller's, made for this service.
  JolvoService(std::shared_ptr<JolvoHandle> driver, std::shared_ptr<JolvoConfig> config,
               std::shared_ptr<ResourceUpdateNotifier> notifier, std::shared_ptr<JolvoEventDB> events,
               std::shared_ptr<JolvoLedManager> leds, int cpu_count);
  ~JolvoService();
  JolvoService(const JolvoService&) = delete;
  JolvoService& operator=(const JolvoService&) = delete;

  // Takes the service mutex for the whole start. 0, or a negative code after everything acquired
  // so far was released.
  int Initialize();
  int init_pd(jvapi::PhysicalDriveConfig& record, PdInitMutex& local);
  // The started drive's metadata check against the running configuration, and its missing LED.
  int check_pd_at_start(const PhysicalDrivePtr& pd, PdInitMutex& local);

  // --- orderly stop
  // False while the kernels asserted or a VD is in use.
  bool prepare_shutdown();
  // VDs offline, threads and kernels stopped, groups torn down, configuration saved clean.
  void stop();

  // --- operation frame
  void lock() { service_mutex.lock(); }
  void unlock() { service_mutex.unlock(); }
  // Empty when the service may be used, else the refusal to answer (status 14).
  std::optional<grpc::Status> ServiceReadyGate() const;
  // Saves with the PD map, then tells the notifier that drives, groups, VDs and checks changed.
  // 0, or the negative result of a save that did not reach the configuration file: the change
  // stays in effect, the configuration is marked unsaved and the worker saves again on each pass
  // until a save reaches the file (an error event when saves start failing, an info event when
  // one succeeds again). `changed` false: a save of the service's own (start, stop, a GPU
  // relaunch), which leaves an empty configuration file alone until something changes.
  int save_config(bool changed = true);
  // save_config for an operation that changed something: OK, or status 13 naming the failed save
  // (logged with the operation's `prefix`).
  grpc::Status save_config_answer(const char* prefix);
  // The status 13 of an operation whose save failed with `rc`.
  static grpc::Status save_failed_answer(const char* prefix, int rc);
  // An event about one PD (made, deleted, plugged in, pulled out); none without an event log.
  void record_pd_event(EventCode code, int pd_id);

  // --- GPU thread
  void gpu_thread();
  // True when the GPU thread answered this kick (not parked, asserted or past the deadline).
  bool kick_gpu_thread(bool shutdown);
  // Adaptive mode: true when every DG is idle (no work in its slot, no recovery-like state).
  bool dgs_idle();
  // True once the kernels reported an assertion (handled or not), or a stop left the GPU thread
  // behind after one.
  bool gpu_asserted() const;
  // True once this service's GPU thread has parked after an assertion; it never returns.
  bool gpu_thread_parked() const;
  // DG ids whose destruction in the kernel driver waits for the GPU thread's next answer; called
  // with service_mutex held.
  void defer_dg_destroy(int dg_id);
  std::vector<int> take_deferred_dg_destroys();

  // --- worker: each pass runs under service_mutex and is true when the kernels must relaunch
  void worker_thread();
  void run_passes();
  bool handle_gpu_pd_failure();
  bool update_rebuild_progress();
  bool replace_failed_pds();
  bool schedule_cc();
  bool check_smart();
  bool handle_internal_io_failure();
  // Stops an idle running kernel, starts a stopped one that has work (adaptive mode only).
  void adaptive_check();

  // --- device events, one at a time from the host's device-event thread; each takes service_mutex
  void handle_disk_added(const std::string& path);
  void handle_disk_removed(const std::string& path);
  void handle_driver_event(uint32_t code, const std::string& nqn);
  void handle_nvme_subsys_added(const std::string& identifier);
  // Called with service_mutex held; true when the kernels must relaunch.
  bool handle_pd_added(const std::string& guid, bool from_driver_event);
  bool handle_pd_removed(const std::string& guid);
  // A drive that has just gone missing (pulled, or given up by its SMART read): its event, its
  // record and the save; a member is queued for detach. True when the kernels must relaunch.
  bool pd_went_missing(const std::shared_ptr<JolvoPhysicalDrive>& pd);

  // --- diagnostic report; runs on the worker outside service_mutex
  void handle_gpu_assertion();

  // --- management operations: each takes the call context, the request and the reply and
  // returns the call's status (the front end passes it on as it is).
  using Ctx = grpc::ServerContext;

  // physical drives (ops_pd); create and delete take service_mutex whatever `replace` says
  grpc::Status PhysicalDriveCreate(Ctx* context, const jvapi::PhysicalDriveCreateParameter* request,
                                   jvapi::PhysicalDriveCreateReply* reply);
  grpc::Status PhysicalDriveDelete(Ctx* context, const jvapi::PhysicalDriveDeleteParameter* request,
                                   jvapi::PhysicalDriveDeleteReply* reply);
  grpc::Status PhysicalDriveEdit(Ctx* context, const jvapi::PhysicalDriveEditRequest* request,
                                 jvapi::PhysicalDriveEditReply* reply);
  grpc::Status PhysicalDriveReplace(Ctx* context, const jvapi::PhysicalDriveReplaceRequest* request,
                                    jvapi::PhysicalDriveReplaceReply* reply);
  // drive groups and the DG/PD queries (ops_dg)
  grpc::Status DriveGroupCreate(Ctx* context, const jvapi::DriveGroupCreateRequest* request,
                                jvapi::DriveGroupCreateReply* reply);
  grpc::Status DriveGroupDelete(Ctx* context, const jvapi::DriveGroupDeleteRequest* request,
                                jvapi::DriveGroupDeleteReply* reply);
  grpc::Status DriveGroupEdit(Ctx* context, const jvapi::DriveGroupEditRequest* request,
                              jvapi::DriveGroupEditReply* reply);
  grpc::Status DriveGroupList(Ctx* context, const jvapi::DriveGroupListRequest* request,
                              jvapi::DriveGroupListReply* reply);
  grpc::Status DriveGroupListID(Ctx* context, const jvapi::DriveGroupListIDRequest* request,
                                jvapi::DriveGroupListIDReply* reply);
  grpc::Status DriveGroupDescribe(Ctx* context, const jvapi::DriveGroupDescribeRequest* request,
                                  jvapi::DriveGroupDescribeReply* reply);
  grpc::Status PhysicalDriveList(Ctx* context, const jvapi::PhysicalDriveListRequest* request,
                                 jvapi::PhysicalDriveListReply* reply);
  grpc::Status PhysicalDriveListID(Ctx* context, const jvapi::PhysicalDriveListIDRequest* request,
                                   jvapi::PhysicalDriveListIDReply* reply);
  grpc::Status PhysicalDriveDescribe(Ctx* context, const jvapi::PhysicalDriveDescribeRequest* request,
                                     jvapi::PhysicalDriveDescribeReply* reply);
  // virtual drives and their queries (ops_vd)
  grpc::Status VirtualDriveCreate(Ctx* context, const jvapi::VirtualDriveCreateRequest* request,
                                  jvapi::VirtualDriveCreateReply* reply, bool force_clean);
  grpc::Status VirtualDriveDelete(Ctx* context, const jvapi::VirtualDriveDeleteRequest* request,
                                  jvapi::VirtualDriveDeleteReply* reply);
  grpc::Status VirtualDriveEdit(Ctx* context, const jvapi::VirtualDriveEditRequest* request,
                                jvapi::VirtualDriveEditReply* reply);
  grpc::Status VirtualDriveList(Ctx* context, const jvapi::VirtualDriveListRequest* request,
                                jvapi::VirtualDriveListReply* reply);
  grpc::Status VirtualDriveListID(Ctx* context, const jvapi::VirtualDriveListIDRequest* request,
                                  jvapi::VirtualDriveListIDReply* reply);
  grpc::Status VirtualDriveDescribe(Ctx* context, const jvapi::VirtualDriveDescribeRequest* request,
                                    jvapi::VirtualDriveDescribeReply* reply);
  // LED and SED configuration (ops_config)
  grpc::Status ConfigEdit(Ctx* context, const jvapi::ConfigEditRequest* request, jvapi::ConfigEditReply* reply);
  grpc::Status ConfigDescribe(Ctx* context, const jvapi::ConfigDescribeRequest* request,
                              jvapi::ConfigDescribeReply* reply);
  grpc::Status ConfigDelete(Ctx* context, const jvapi::ConfigDeleteRequest* request,
                            jvapi::ConfigDeleteReply* reply);
  // consistency checks (ops_cc)
  grpc::Status CCSetScheduleMode(Ctx* context, const jvapi::CCSetScheduleModeRequest* request, jvapi::Void* reply);
  grpc::Status CCSetPolicy(Ctx* context, const jvapi::CCSetPolicyRequest* request, jvapi::Void* reply);
  grpc::Status CCSetExcludedDGs(Ctx* context, const jvapi::CCSetExcludedDGsRequest* request, jvapi::Void* reply);
  grpc::Status CCDescribe(Ctx* context, const jvapi::Void* request, jvapi::CCDescribeReply* reply);
  grpc::Status CCStartManualTask(Ctx* context, const jvapi::CCStartManualTaskRequest* request, jvapi::Void* reply);
  grpc::Status CCStopCurrentTask(Ctx* context, const jvapi::Void* request, jvapi::Void* reply);
  // events (ops_event)
  grpc::Status EventList(Ctx* context, const jvapi::EventListRequest* request, jvapi::EventListReply* reply);
  grpc::Status EventDelete(Ctx* context, const jvapi::EventDeleteRequest* request, jvapi::Void* reply);
  grpc::Status EventJson(Ctx* context, const jvapi::EventJsonRequest* request, jvapi::EventJsonReply* reply);
  // service information, outside the gate (ops_info)
  grpc::Status Version(Ctx* context, const jvapi::VersionRequest* request, jvapi::VersionReply* reply);
  grpc::Status Ping(Ctx* context, const jvapi::PingRequest* request, jvapi::PingReply* reply);
  grpc::Status ServiceStatus(Ctx* context, const jvapi::ServiceStatusRequest* request,
                             jvapi::ServiceStatusReply* reply);
  grpc::Status ExtendedVersion(Ctx* context, const jvapi::ExtendedVersionRequest* request,
                               jvapi::ExtendedVersionReply* reply);
  grpc::Status Test(Ctx* context, const jvapi::TestRequest* request, jvapi::TestReply* reply);
  // The six NVMe-oF target calls: OK, nothing done. The three remote-target calls: 12.
  grpc::Status NVMeoFTargetNoop(Ctx* context);
  grpc::Status RemoteTargetUnsupported(Ctx* context);
  // NVMe and SCSI listing (ops_listing)
  grpc::Status NVMeDriveList(Ctx* context, const jvapi::NVMeDriveListRequest* request,
                             jvapi::NVMeDriveListReply* reply);
  grpc::Status NVMeDriveListPath(Ctx* context, const jvapi::NVMeDriveListPathRequest* request,
                                 jvapi::NVMeDriveListPathReply* reply);
  grpc::Status SCSIDriveList(Ctx* context, const jvapi::SCSIDriveListRequest* request,
                             jvapi::SCSIDriveListReply* reply);
  // The snapshot of the asynchronous API; cannot fail (managed_resources).
  void ManagedResources(jvapi::ManagedResourcesInfo* reply);

  // --- observers for the host and tests
  bool is_ready() const { return ready.load(); }
  bool reboot_pending() const { return hags_reboot_pending.load(); }
  std::mutex& mutex() { return service_mutex; }
  IPCPage* ipc_page() const { return ipc; }
  const std::map<std::string, std::shared_ptr<JolvoPhysicalDrive>>& physical_drives() const { return pds; }
  uint64_t gpu_answers() const { return gpu_answer_count.load(); }
  // True while the configuration file lacks a change a failed save could not write.
  bool config_unsaved() const { return config_save_result.load() < 0; }

 private:
  friend class ServiceTestAccess;

  // Initialize's body, for a caller that holds service_mutex.
  int initialize_locked();
  // Start-up: GPU device, DMA space, device tables and the IPC page, each undone by service_cleaner.
  int open_gpu();
  void start_threads();
  // Ends and joins the GPU thread; false when the kernels asserted, before or during the shutdown
  // kick: the thread then never returns and is left running (gpu_asserted stays true).
  bool stop_gpu_thread();
  // Ends and joins the worker; the caller must not hold service_mutex.
  void stop_worker();
  // Every DG's descriptor staged and recorded, then the configuration saved.
  void sync_dgs_to_gpu();
  // Before a run: the groups it starts reset and given queue pairs, and the drives of
  // attach_pending disabled, mapped, reset and given queue pairs, side by side; every entry set
  // up lands in qps. True when a drive came out of its attach missing; it is queued for detach.
  bool set_up_queue_pairs(const std::vector<JolvoDriveGroup*>& starting, std::set<int>& qps);
  // After a restart kick: DGs resumed, VDs resumed, started or stopped, stripe caches set up.
  void bring_up_after_relaunch();
  // An arrived disk of our VDs: read-only groups marked, pending wipes and cache switches done.
  void finish_vd_disks(const std::string& disk_path);

  std::mutex service_mutex;
  std::atomic<bool> ready{false};
  std::atomic<bool> hags_reboot_pending{false};
  std::atomic<bool> gpu_kernel_stopped{false};
  std::atomic<bool> adaptive_request{false};
  // 0 once the file holds the configuration, else the failure of the last save's file write.
  std::atomic<int> config_save_result{0};
  // 0 once the drives hold the saved configuration, else the failure of the last drive copies.
  std::atomic<int> copies_save_result{0};
  // Whether a "copies not written" event is open, and the PDs it waits for to hold a copy again.
  std::mutex copies_mutex;
  bool copies_event_open = false;
  std::set<int> copies_missing;
  // At the start: a "copies not written" event the last run left open is open again, waiting for
  // the drives it named.
  void reopen_copies_event();
  bool adaptive_gpu_kernel = true;
  // What the storage model is built over: the configuration, the driver, the notifier, the LED
  // manager and the settings reader from the constructor, the event database and the IPC page as
  // Initialize acquires them. It outlives everything built over it, and the names below are its
  // fields.
  StorageContext storage;
  ShutdownCleaner service_cleaner;
  std::map<std::string, std::shared_ptr<JolvoPhysicalDrive>> pds;
  DriveGroupMap dgs;
  HotspareManager hotspares{storage};
  std::shared_ptr<JolvoLedManager>& led_manager = storage.led_manager;
  std::shared_ptr<JolvoHandle>& driver = storage.driver;
  std::shared_ptr<JolvoConfig>& config = storage.config;
  std::shared_ptr<ResourceUpdateNotifier>& notifier = storage.notifier;
  std::shared_ptr<GPUDevice> gpu;
  std::shared_ptr<DMASpace> dma;
  int cpu_count;
  int min_queue_len = 65;
  MappingRecord ipc_region{};
  uint64_t ipc_region_size = 0;
  IPCPage*& ipc = storage.ipc_page;
  std::thread gpu_thread_handle;
  // Set when stop leaves the GPU thread parked; kept apart from the IPC page, which may go.
  std::atomic<bool> gpu_thread_stranded{false};
  bool gpu_thread_enabled = false;  // gpu_mutex
  std::mutex gpu_mutex;
  std::condition_variable kick_cv;
  std::condition_variable done_cv;
  // The kernel runs of the GPU thread, from open_gpu on.
  std::optional<GpuKernelRunner> kernel_runner;
  // Answers of the GPU thread (a run prepared, or its exit); a kicker waits for it to move.
  std::atomic<uint64_t> gpu_answer_count{0};
  // Kickers waiting for an answer (under gpu_mutex): the GPU thread works on the maps only while
  // one waits, as that one holds service_mutex for it. A kicker that gives up at its deadline
  // leaves them to the handlers until the next one comes.
  int gpu_kickers_waiting = 0;
  std::chrono::milliseconds kick_deadline{30000};
  // Called before each thread of Initialize is made ("gpu", "worker"); a test may throw from it
  // as a thread that cannot be created would.
  std::function<void(const char* which)> before_thread_start;
  std::thread worker_handle;
  std::atomic<bool> running{false};
  std::atomic<uint64_t> worker_round{0};
  std::vector<std::shared_ptr<JolvoPhysicalDrive>> attach_pending;
  std::vector<std::shared_ptr<JolvoPhysicalDrive>> detach_pending;
  std::vector<int> dg_destroy_pending;
  std::shared_ptr<JolvoEventDB>& event_db = storage.event_db;
  // The event log handed in, which Initialize puts in the storage context; never changed, so
  // that a listing may wait for its check without the service mutex.
  const std::shared_ptr<JolvoEventDB> given_events;
  std::unique_ptr<CCManager> cc_manager;
  // VDs (DG id, VD id) whose disk still waits for its layout wipe or its cache switch.
  std::set<std::pair<int, int>> vd_clean_pending;
  std::set<std::pair<int, int>> vd_cache_pending;

  // --- ops_pd.cc
  // One creation task of PhysicalDriveCreate: the drive object for the record of `pd_id`, then
  // its record, map entry, save and event; the outcome goes into `result`. Always 0.
  int create_pd(int pd_id, const std::string& guid, std::mutex& creation, jvapi::PhysicalDriveCreateResult* result);
  // The bodies of PhysicalDriveCreate and PhysicalDriveDelete, for a caller that holds
  // service_mutex and has passed the ready gate; the request's `replace` is not read. `rootfs`:
  // the system disk's identifiers. `replacing`: PhysicalDriveReplace's own call, which has
  // checked the new disk for volumes itself and answers for its own last save.
  grpc::Status create_pds_locked(const jvapi::PhysicalDriveCreateParameter& request,
                                 const std::set<std::string>& rootfs, jvapi::PhysicalDriveCreateReply* reply,
                                 bool replacing);
  grpc::Status delete_pds_locked(const jvapi::PhysicalDriveDeleteParameter& request,
                                 jvapi::PhysicalDriveDeleteReply* reply, bool replacing);

  // --- ops_pd_replace.cc, the steps of PhysicalDriveReplace under service_mutex
  // The member `old_id` and its DG, checked against the new device, which must fit its slot; a
  // refusal changes nothing.
  std::optional<grpc::Status> find_replaced_member(int old_id, const std::string& text, ReplacementDevice& device,
                                                   ReplacedMember& member);
  // The old PD leaves its slot and record and the new device is created under its id; when it
  // cannot be, the old PD is put back.
  grpc::Status swap_replaced_member(const std::string& text, const ReplacementDevice& device, ReplacedMember& member);
  void put_back_replaced_member(const ReplacedMember& member);

  // --- ops_vd.cc
  // Forgets the pending layout wipe and cache switch of one VD, or of every VD of a DG; called
  // when they are deleted, so that a later VD with the same ids starts without them.
  void clear_vd_pending(int dg_id, int vd_id);
  void clear_dg_pending(int dg_id);
  // Adaptive mode: asks for a kernel run and starts a stopped kernel.
  void adaptive_wake();
  // The VDs that have a stripe cache, by DG and VD id. The link itself lives only on the two VDs.
  std::vector<JolvoVirtualDrive*> cached_vds();

  // --- ops_dg.cc, ops_dg_queries.cc
  // True when the members suit the RAID level; otherwise the reason is written to `message`.
  static bool validate_dg_pds(jvapi::DriveGroupMode mode, const std::vector<PhysicalDrivePtr>& members,
                              std::ostream& message);
  // The DG id of the progress report in the IPC page, -1 when none reports.
  int progress_dg_id() const;
  template <class Info>
  void fill_dg(const JolvoDriveGroup& dg, Info* out) const;
  template <class Info>
  void fill_pd(JolvoPhysicalDrive& pd, Info* out) const;
};

// The text without its trailing blanks, tabs, CR and LF.
std::string trim_right(std::string_view text);

