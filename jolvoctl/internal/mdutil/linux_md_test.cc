/*
 * Exercises the md reader, the root's path handling, the systemd name escaping and the mount
 * dependency command on a made-up Linux tree with scripted program output. The LinuxMD fixture
 * writes the sysfs files of one two-member array and installs the tree and the runner through
 * SetHost, so direct reader calls and commands started with run() see the same host.
 * MountDependency adds an fstab, devices and drop-ins on top. Tests then change single files and
 * ask again, which works because the reader keeps no state between calls.
 */
#include "jolvoctl/internal/mdutil/linux_md.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "jolvoctl/testing/cli.h"

namespace jolvoctl::mdutil {
namespace {

namespace fs = std::filesystem;

// Canned output per command line ("mdadm --misc ... /dev/md0"); an unknown line fails.
class ScriptedRunner : public CommandRunner {
 public:
  // Keyed by the full command line. The flag tells whether the program succeeds, so a line can be
  // listed and still fail.
  std::map<std::string, std::pair<bool, std::string>> script;
  // Failed runs are recorded too, because the line is added before it is looked up.
  std::vector<std::string> calls;
  Error Run(const std::string& program, const std::vector<std::string>& args, std::string* out) override {
    // Arguments are joined with single spaces, so a key must have them in exactly the order the
    // code passes them.
    std::string line = program;
    for (auto& a : args) line += " " + a;
    calls.push_back(line);
    auto it = script.find(line);
    if (it == script.end() || !it->second.first) return Error::Plain(program + ": exit status 1");
    *out = it->second.second;
    return {};
  }
};

// The starting array is md0 with UUID u0: slot 0 is a partition of nvme0n1 and in sync, slot 1 is
// the whole of nvme1n1 and rebuilding. nvme2n1 exists as a namespace but is not a member.
class LinuxMD : public testing::CliTest {
 protected:
  LinuxMD() : root_(machine_.folder() + "/linux-root") {
    runner_ = std::make_shared<ScriptedRunner>();
    // The runner is shared with the host, so a test can change the script after this point and the
    // code under test sees it.
    SetHost({FsRoot(root_), runner_});
    // The last pair has a second "=" in its value, which must not upset the parsing.
    runner_->script["mdadm --misc --query --detail -Y /dev/md0"] = {
        true, "MD_LEVEL=raid1\nMD_DEVICES=2\nMD_METADATA=1.2\nMD_UUID=u0\nMD_NAME=host:0\nMD_DEVNAME=a=b\n"};
    // The newline at the end of each NQN has to be trimmed by the reader, or no drive would match.
    for (auto [n, nqn] : {std::pair{"nvme0n1", "nqn.a"}, {"nvme1n1", "nqn.b"}, {"nvme2n1", "nqn.c"}})
      put(std::string("/sys/block/") + n + "/device/subsysnqn", std::string(nqn) + "\n");
    put("/sys/block/nvme0c0n1/device/subsysnqn", "nqn.hidden");  // a path, not a namespace
    link("/dev/disk/by-id/md-uuid-u0", "../../md0");
    // A partition, so the reader has to cut "p1" before this member can be found by its namespace.
    link(md_ + "rd0", "dev-nvme0n1p1");
    put(md_ + "dev-nvme0n1p1/state", "in_sync\n");
    put(md_ + "dev-nvme0n1p1/recovery_start", "none\n");
    link(md_ + "rd1", "dev-nvme1n1");
    put(md_ + "dev-nvme1n1/state", "in_sync\n");
    // A number here outweighs the "in_sync" written just above, which makes this member count as
    // rebuilding.
    put(md_ + "dev-nvme1n1/recovery_start", "1234\n");
    put("/sys/devices/virtual/block/md0/size", "2048\n");
    put(md_ + "array_state", "clean\n");
    put(md_ + "degraded", "1\n");
    // With one member missing, this position reads as a rebuild at 25 percent.
    put(md_ + "sync_completed", "1000 / 4000\n");
  }
  // Plain joining, so `path` must begin with "/". Links are left to the operating system, which
  // takes an absolute target from the real root, unlike FsRoot::Resolve.
  std::string host(const std::string& path) const { return root_ + path; }
  void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(host(path)).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the content is in the file
    // before the next step reads it.
    std::ofstream(host(path), std::ios::binary | std::ios::trunc) << text;
  }
  void link(const std::string& path, const std::string& target) {
    fs::create_directories(fs::path(host(path)).parent_path());
    // Creating a link fails where one already exists. Removing takes away the link itself, not its
    // target, so a test can set it again.
    fs::remove(host(path));
    fs::create_symlink(target, host(path));
  }
  // A missing file reads as an empty string, so a comparison with the expected text fails rather
  // than the test crashing.
  std::string read(const std::string& path) const {
    std::ifstream in(host(path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Numbers the members from 32 in the order given, and ties the group to the fixture's array
  // through its single virtual drive, whichever NQNs are passed.
  static ::jvapi::MDDriveGroup group(std::vector<std::string> nqns) {
    ::jvapi::MDDriveGroup g;
    g.set_id(5);
    g.set_mode("raid1");
    for (size_t i = 0; i < nqns.size(); ++i) (*g.mutable_pds())[static_cast<int>(32 + i)] = nqns[i];
    (*g.mutable_vds())[0].set_md_uuid("u0");
    return g;
  }

  std::string root_;
  std::string md_ = "/sys/devices/virtual/block/md0/md/";
  std::shared_ptr<ScriptedRunner> runner_;
  LinuxMDReader reader_;
};

TEST_F(LinuxMD, ArrayStateFromSysfs) {
  MD md;
  ASSERT_FALSE(reader_.GetMDInfoByUUID("u0", &md));
  EXPECT_EQ(md.Level, "raid1");
  EXPECT_EQ(md.NrDevices, 2);
  EXPECT_EQ(md.UUID, "u0");
  EXPECT_EQ(md.Name, "host:0");
  EXPECT_EQ(md.Metadata, "1.2");
  EXPECT_EQ(md.Capacity, 2048u * 512);
  // Devices keeps the partition path while DeviceState is keyed by the whole drive.
  EXPECT_EQ(md.Devices, (std::map<uint32_t, std::string>{{0, "/dev/nvme0n1p1"}, {1, "/dev/nvme1n1"}}));
  // A number in recovery_start is a member being rebuilt.
  EXPECT_EQ(md.DeviceState, (std::map<std::string, std::string>{{"/dev/nvme0n1", "in_sync"}, {"/dev/nvme1n1", "rebuild"}}));

  // `percent` also decides the expected position: 1000 where it is above 0, otherwise 0.
  struct Case {
    const char* array_state;
    const char* degraded;  // nullptr: no such file (RAID0, linear)
    const char* sync;
    std::string state;
    double percent;
  } cases[] = {
      {"inactive", "1", "none", "OFFLINE", 0},
      {"clean", nullptr, "none", "OPTIMAL", 0},
      {"clean", "0", "1000 / 4000", "OPTIMAL", 0},
      {"clean", "", "none", "OPTIMAL", 0},
      {"clean", "1", "none", "DEGRADED", 0},
      {"clean", "2", "none", "DEGRADED", 0},  // two members missing is still degraded
      {"active", "1", "delayed", "REBUILD (pending)", 0},
      {"active", "2", " 1000 / 4000 ", "REBUILD", 25},
  };
  for (const Case& c : cases) {
    put(md_ + "array_state", c.array_state);
    // Removed each time, so that a case without the file does not see the one left by the case
    // before.
    fs::remove(host(md_ + "degraded"));
    if (c.degraded) put(md_ + "degraded", c.degraded);
    put(md_ + "sync_completed", c.sync);
    // `md` is used again on purpose of the checks below: the first read left position 1000 and 25
    // percent, which must be gone in the offline case.
    ASSERT_FALSE(reader_.GetMDInfo("/dev/md0", &md));
    SCOPED_TRACE(std::string(c.array_state) + " " + (c.degraded ? c.degraded : "-") + " " + c.sync);
    EXPECT_EQ(md.State, c.state);
    EXPECT_DOUBLE_EQ(md.SyncStatus, c.percent);
    EXPECT_EQ(md.SyncPos, c.percent > 0 ? 1000u : 0u);
  }

  EXPECT_EQ(reader_.GetMDInfoByUUID("nope", &md).message(), "failed to get MD id");
  // The slash gets the value refused before any link is read, with the same message as an unknown
  // UUID.
  EXPECT_EQ(reader_.GetMDInfoByUUID("../../md0", &md).message(), "failed to get MD id");
  // md9 is not in the script, so its mdadm call fails.
  EXPECT_EQ(reader_.GetMDInfo("/dev/md9", &md).message(), "failed to get MD info");
  fs::remove(host("/sys/devices/virtual/block/md0/size"));
  EXPECT_EQ(reader_.GetMDInfo("/dev/md0", &md).message(), "failed to get MD size");
  // Needs only the by-id link, so it still answers with the size file gone.
  EXPECT_EQ(reader_.VDDevicePath("u0"), "/dev/md0");
}

TEST_F(LinuxMD, MemberAndGroupStates) {
  std::string path;
  ASSERT_FALSE(reader_.GetNvmeDevicePath("nqn.b", &path));
  EXPECT_EQ(path, "/dev/nvme1n1");
  // The NQN is in the tree, but only under nvme0c0n1, which the name pattern skips.
  EXPECT_EQ(reader_.GetNvmeDevicePath("nqn.hidden", &path).message(), "subnqn nqn.hidden not found");

  // The spaces around nqn.b test the trimming in GetDGState; GetPDState is given clean names
  // below.
  auto g = group({"nqn.a", " nqn.b ", "nqn.z"});
  EXPECT_EQ(reader_.GetPDState(g, "nqn.a"), "ONLINE");
  EXPECT_EQ(reader_.GetPDState(g, "nqn.b"), "REBUILD");
  EXPECT_EQ(reader_.GetPDState(g, "nqn.z"), "MISSING");   // no namespace has it
  EXPECT_EQ(reader_.GetPDState(g, "nqn.c"), "OFFLINE");   // a namespace, not in the array
  // The rebuilding nqn.b decides, although nqn.z is missing.
  EXPECT_EQ(reader_.GetDGState(g), "REBUILD");

  struct Word {
    const char* state;
    std::string pd;
  } words[] = {{"spare", "HOTSPARE"}, {"faulty", "FAILED"}, {"blocked", "FAILED"}, {"writemostly", "ONLINE"},
               {"", "MISSING"}, {"want_replacement", "UNKNOWN"}};
  // Without "none" here, each word below would be replaced by "rebuild" and the table would test
  // nothing.
  put(md_ + "dev-nvme1n1/recovery_start", "none");
  for (const Word& w : words) {
    put(md_ + "dev-nvme1n1/state", w.state);
    EXPECT_EQ(reader_.GetPDState(g, "nqn.b"), w.pd) << w.state;
  }
  put(md_ + "dev-nvme1n1/state", "faulty");
  EXPECT_EQ(reader_.GetDGState(g), "DEGRADED");  // one online of three
  EXPECT_EQ(reader_.GetDGState(group({"nqn.a"})), "OPTIMAL");
  // Neither member is online, one missing and one outside the array, so 2 of 2 gives OFFLINE.
  EXPECT_EQ(reader_.GetDGState(group({"nqn.z", "nqn.c"})), "OFFLINE");
  // The drive itself is still found by its NQN; it is the lookup of the array that now fails.
  fs::remove(host("/dev/disk/by-id/md-uuid-u0"));
  EXPECT_EQ(reader_.GetPDState(g, "nqn.a"), "MISSING");  // the array is gone

  // The list command reads the same file and states.
  link("/dev/disk/by-id/md-uuid-u0", "../../md0");
  ::jvapi::MDConfig config;
  (*config.mutable_dg_map())[5] = group({"nqn.a", "nqn.b"});
  // Stored as the command will load it. With nqn.a online and nqn.b still faulty, one of two is
  // not online, hence DEGRADED.
  put(kMDConfigPath, config.SerializeAsString());
  testing::CliRun r = run({"list", "dg", "--dg-id=5", "--format", "json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"DEGRADED\""), std::string::npos) << r.out;
}

TEST_F(LinuxMD, MdFileUnderItsLock) {
  ::jvapi::MDConfig config;
  EXPECT_FALSE(reader_.LoadMDConfig(&config));  // no file: empty
  EXPECT_TRUE(config.dg_map().empty());
  (*config.mutable_dg_map())[5] = group({"nqn.a", "nqn.b"});
  (*config.mutable_dg_map())[6] = group({"nqn.c"});
  // 32 and 33 are the member numbers of group 5; 40 belongs to no group and must survive the
  // deletion.
  for (int id : {32, 33, 40}) (*config.mutable_pd_map())[id].set_id(id);
  put(kMDConfigPath, config.SerializeAsString());
  // Kept as raw bytes, to show that a failed deletion leaves the file exactly as it was.
  const std::string before = read(kMDConfigPath);

  // With no folder to hold it, the lock file cannot be created, so the deletion must stop before
  // it touches the configuration.
  fs::remove_all(host("/var/lock"));
  Error locked = reader_.DeleteDG(5);
  EXPECT_EQ(locked.code(), 9u);
  EXPECT_EQ(locked.message().rfind("Failed to lock MD config: ", 0), 0u) << locked.message();
  EXPECT_EQ(read(kMDConfigPath), before);
  fs::create_directories(host("/var/lock"));
  // An unknown group is reported after loading but before saving, so the bytes stay the same.
  Error e = reader_.DeleteDG(7);
  EXPECT_EQ(e.code(), 5u);
  EXPECT_EQ(e.message(), "DG7 not found");
  EXPECT_EQ(read(kMDConfigPath), before);

  // Another holder of the lock keeps the deletion waiting.
  int held = ::open(host(kMDLockPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  // A flock lock belongs to the open file, not to the process, so it also holds back a second open
  // of the same file in this test.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Runs in a thread of its own, since the call blocks until the lock is free. With a deferred
  // launch, wait_for would not report a timeout.
  auto done = std::async(std::launch::async, [this] { return reader_.DeleteDG(5); });
  // Still waiting after 200 ms means the lock is honoured; closing the descriptor below releases
  // it.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ::close(held);
  EXPECT_FALSE(done.get());

  // Loaded again from disk, so the checks see what the deletion stored.
  ASSERT_FALSE(reader_.LoadMDConfig(&config));
  EXPECT_FALSE(config.dg_map().contains(5));
  EXPECT_TRUE(config.dg_map().contains(6));
  EXPECT_EQ(config.pd_map().size(), 1u);  // 32 and 33 went with their group
  EXPECT_TRUE(config.pd_map().contains(40));
  for (auto& entry : fs::directory_iterator(host("/etc/jolvo")))
    EXPECT_EQ(entry.path().filename(), "jolvo_md.conf");  // no temporary left behind

  // Bytes that do not parse must be an error, unlike a missing file. The deletion then fails at
  // loading, although group 6 was stored a moment ago.
  put(kMDConfigPath, "\xff\xff\xff");
  EXPECT_TRUE(reader_.LoadMDConfig(&config));
  EXPECT_EQ(reader_.DeleteDG(6).message(), "Failed to load MD config");
}

TEST_F(LinuxMD, PathsStayInsideTheRoot) {
  FsRoot r(root_);
  // An absolute target has to be taken from the test root, not from the real one.
  link("/dev/disk/by-uuid/abs", "/etc/passwd");
  // Climbs six levels from a folder only three deep; the extra steps must stop at the root.
  link("/dev/disk/by-uuid/up", "../../../../../../etc/passwd");
  // A link to itself, for which Resolve gives an empty path.
  link("/dev/loop", "/dev/loop");
  EXPECT_EQ(r.Resolve("/dev/disk/by-uuid/abs"), root_ + "/etc/passwd");
  EXPECT_EQ(r.Resolve("/dev/disk/by-uuid/up"), root_ + "/etc/passwd");
  EXPECT_EQ(r.Resolve("/../../etc/fstab"), root_ + "/etc/fstab");
  // With the last link not followed, the result is the link's own path.
  EXPECT_EQ(r.Resolve("/dev/disk/by-uuid/abs", false), root_ + "/dev/disk/by-uuid/abs");
  EXPECT_EQ(r.Resolve("/dev/loop"), "");
  std::string text;
  EXPECT_TRUE(r.ReadFile("/dev/disk/by-uuid/abs", &text));  // the root has no /etc/passwd
  // A root of "/" must not lead to a doubled slash in the result.
  EXPECT_EQ(FsRoot("/").Resolve("/a/../b"), "/b");

  // `back` differs from `mount_point` where escaping simplifies the path: "/srv//x/" returns as
  // "/srv/x".
  struct Escape {
    std::string mount_point, unit, back;
  } table[] = {
      {"/", "-", "/"},
      {"/data/vol1", "data-vol1", "/data/vol1"},
      {"/srv/a-b", "srv-a\\x2db", "/srv/a-b"},
      {"/srv//x/", "srv-x", "/srv/x"},
      {"/.hidden/a.b", "\\x2ehidden-a.b", "/.hidden/a.b"},
      {"/a b/c\\d", "a\\x20b-c\\x5cd", "/a b/c\\d"},
  };
  for (const Escape& e : table) {
    EXPECT_EQ(EscapeMountPath(e.mount_point), e.unit) << e.mount_point;
    EXPECT_EQ(UnescapeMountPath(e.unit), e.back) << e.unit;
  }
}

// Two entries should get a drop-in: /srv/a-b through its UUID link to jvd0n1, and / through the
// device behind dm-3. /boot sits on another kind of disk, and the UUID of /gone has no link, which
// must not stop the command.
class MountDependency : public LinuxMD {
 protected:
  MountDependency() {
    put("/etc/fstab",
        "# the system's file systems\n"
        "\n"
        "UUID=abcd /srv/a-b ext4 defaults 0 2\n"
        "  /dev/dm-3 / xfs defaults 0 1\n"
        "/dev/sda1 /boot ext4 defaults 0 2\n"
        "UUID=gone /gone ext4 defaults\n"
        "UUID=abcd none swap sw 0 0\n");
    link("/dev/disk/by-uuid/abcd", "../../jvd0n1");
    // Empty files stand in for device nodes, since resolving a name only needs them to exist.
    put("/dev/jvd0n1", "");
    put("/dev/dm-3", "");
    put("/dev/sda1", "");
    // The fifth word, 259:4, leads through the link below to jvd1n1.
    runner_->script["dmsetup table /dev/dm-3"] = {true, "0 2097152 stripecache 253:1 259:4 4096\n"};
    // A failing dmsetup leaves the name as sda1, so /boot gets no drop-in.
    runner_->script["dmsetup table /dev/sda1"] = {false, ""};
    runner_->script["systemctl daemon-reload"] = {true, ""};
    link("/sys/dev/block/259:4", "../../devices/virtual/block/jvd1n1");
    // The link's target has to exist, or the lookup falls back to the name dm-3.
    fs::create_directories(host("/sys/devices/virtual/block/jvd1n1"));
    // Neither unit is in the fstab. "old" holds exactly the generated text and may be removed;
    // "hand" has a line added and must be kept.
    put("/etc/systemd/system/old.mount.d/override.conf", kDropInContent);
    put("/etc/systemd/system/hand.mount.d/override.conf", std::string(kDropInContent) + "# mine\n");
  }
  const std::string unit_dir = "/etc/systemd/system/";
};

TEST_F(MountDependency, AddsAndRemovesDropIns) {
  testing::CliRun r = run({"update", "mount_dependency"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The dash inside "a-b" is escaped, while the one after "srv" stands for a slash.
  EXPECT_EQ(read(unit_dir + "srv-a\\x2db.mount.d/override.conf"), kDropInContent);
  EXPECT_EQ(read(unit_dir + "-.mount.d/override.conf"), kDropInContent);
  // Pins the length of the generated text, because an existing drop-in is recognised by its
  // content.
  EXPECT_EQ(std::string(kDropInContent).size(), 49u);
  EXPECT_FALSE(fs::exists(host(unit_dir + "old.mount.d")));
  EXPECT_TRUE(fs::exists(host(unit_dir + "hand.mount.d/override.conf")));
  EXPECT_FALSE(fs::exists(host(unit_dir + "boot.mount.d")));
  // Additions come in fstab order, followed by the removal.
  EXPECT_EQ(r.err,
            "Update mount dependency successfully.\n"
            "Update mount dependency Added mount point: /srv/a-b successfully.\n"
            "Update mount dependency Added mount point: / successfully.\n"
            "Update mount dependency Removed mount point: /old successfully.\n");
  // The reload has to be the last program run, after the drop-ins have changed, for systemd to
  // pick them up.
  EXPECT_EQ(runner_->calls.back(), "systemctl daemon-reload");

  r = run({"update", "mount_dependency", "--format", "json"});
  EXPECT_EQ(r.code, 0);
  auto doc = nlohmann::json::parse(r.out);
  // Both mount points are listed again, although their drop-ins exist from the first run.
  EXPECT_EQ(doc["Result"]["DependedMountPoints"], (nlohmann::json{"/srv/a-b", "/"}));
  EXPECT_TRUE(doc["Result"]["RemovedDependencies"].empty());  // the second run removes nothing
}

TEST_F(MountDependency, Failures) {
  // A file where the drop-in folder belongs: that item fails, the others are done.
  put(unit_dir + "srv-a\\x2db.mount.d", "in the way");
  testing::CliRun r = run({"update", "mount_dependency"});
  // One failed item gives this code while the rest of the work goes on, as the drop-in for /
  // shows.
  EXPECT_EQ(r.code, 1001);
  EXPECT_NE(r.err.find("Update mount dependency Added mount point: /srv/a-b failed: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Added mount point: / successfully."), std::string::npos) << r.err;
  EXPECT_EQ(read(unit_dir + "-.mount.d/override.conf"), kDropInContent);

  // A failed reload fails the whole command, with a code different from that of a single failed
  // item.
  runner_->script["systemctl daemon-reload"] = {false, ""};
  r = run({"update", "mount_dependency"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("Update mount dependency failed: systemctl: exit status 1"), std::string::npos) << r.err;

  r = run({"update", "mount_dependency", "extra"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("Requires no argument"), std::string::npos);

  struct Bad {
    std::string line, message;
  } bad[] = {{"/dev/a /a ext4", "Syntax error at line 2: too few fields (3), at least 4 are expected"},
             {"/dev/a /a ext4 defaults x", "Syntax error at line 2: x is not a number"},
             {"/dev/a /a ext4 defaults 0 y", "Syntax error at line 2: y it not a number"}};
  for (const Bad& b : bad) {
    put("/etc/fstab", "# one\n" + b.line + "\n");
    r = run({"update", "mount_dependency"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
  }
  // Unlike the md configuration, a missing fstab is an error.
  fs::remove(host("/etc/fstab"));
  EXPECT_EQ(run({"update", "mount_dependency"}).code, 2);
}

}  // namespace
}  // namespace jolvoctl::mdutil
