// Device names in requests against the real server: a generic block device is a disk of the
// machine, never a file of the host the server runs on, whatever the text names.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <fstream>

#include "jolvoapi_public_service.grpc.pb.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

class HostPathTest : public E2eTest {};

TEST_F(HostPathTest, AHostFileNamedAsABlockDeviceIsRefusedUnopened) {
  start_server();
  // Root's own folder with a file, a FIFO and a name that is not there.
  const fs::path secret = fs::path(root_) / "secret";
  ASSERT_TRUE(fs::create_directory(secret));
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  std::ofstream(secret / "file") << "root only\n";
  ASSERT_EQ(::mkfifo((secret / "fifo").c_str(), 0600), 0);
  const std::string file = (secret / "file").string();
  const std::string missing = (secret / "missing").string();
  // Any open of an entry in the folder shows as an event.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY), 0);

  auto stub = jvapi::JolvoAPIPublic::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  const std::string names[] = {
      "jolvo.blk:" + file,
      "jolvo.blk:" + fs::relative(file, fs::current_path()).string(),
      "jolvo.blk:" + file + std::string(1, '\0') + "tail",
      "jolvo.blk:" + (secret / "fifo").string(),
      "jolvo.blk:" + missing,
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    grpc::ClientContext create_context;
    create_context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    jvapi::PhysicalDriveCreateRequest create;
    create.add_nvme_devs(name);
    jvapi::PhysicalDriveCreateReply created;
    grpc::Status status = stub->PhysicalDriveCreate(&create_context, create, &created);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    ASSERT_EQ(created.pds_size(), 1);
    EXPECT_EQ(created.pds(0).code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(created.pds(0).error_message(), "Invalid device path " + name);

    grpc::ClientContext replace_context;
    replace_context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    jvapi::PhysicalDriveReplaceRequest replace;
    replace.set_old_pd_id(0);
    replace.set_new_dev(name);
    jvapi::PhysicalDriveReplaceReply replaced;
    status = stub->PhysicalDriveReplace(&replace_context, replace, &replaced);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << status.error_message();
    EXPECT_EQ(status.error_message(), "Invalid device path " + name);
  }
  char events[4096];
  EXPECT_LE(::read(watch, events, sizeof events), 0) << "the server opened an entry of the folder";
  ::close(watch);
  EXPECT_EQ(ctl_json({"list", "pd"}).size(), 0u);

  // The log says the same of a file that is there as of one that is not.
  std::string log = server_log();
  auto lines_about = [&](const std::string& path) {
    const std::string named = "jolvo.blk:" + path;
    std::string said;
    for (size_t at = log.find(named); at != std::string::npos; at = log.find(named, at + 1)) {
      size_t start = log.rfind('\n', at) + 1, end = log.find_first_of("\r\n", at);
      if (end != at + named.size()) continue;  // another name that begins so
      std::string line = log.substr(start, end - start);
      line = line.substr(line.find(']') + 1);  // without the time stamp
      said += line.replace(line.find(named), named.size(), "NAME") + "\n";
    }
    return said;
  };
  EXPECT_FALSE(lines_about(missing).empty());
  EXPECT_EQ(lines_about(file), lines_about(missing));
}

}  // namespace
}  // namespace e2e
