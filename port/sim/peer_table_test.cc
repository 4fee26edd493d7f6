/*
 * Writes small socket tables in the layout of /proc/net/tcp and checks which rows the peer lookup
 * accepts. The inodes come from two real sockets of this process, one kept open and one closed, so
 * a row can name a socket with or without a holder.
 */
#include "port/sim/peer_table.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "port/sim/builder.h"

namespace {

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
// 127.0.0.1:40000 to 127.0.0.1:50000, the client's own end first.
constexpr const char* kClientEnds = "0100007F:9C40 0100007F:C350";

// Only state, uid and inode vary; the ends are the same in every row, so the outcome turns on
// those three columns.
std::string row(const char* state, uint32_t uid, unsigned long inode) {
  return std::string("   3: ") + kClientEnds + " " + state + " 00000000:00000000 00:00000000 00000000 " +
         std::to_string(uid) + " 0 " + std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

unsigned long inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Only an established row whose socket a live process holds names its owner; the kernel writes
// closing and orphaned rows with uid 0, which must never be taken for root.
TEST(SimPeerTableTest, OnlyALiveEstablishedSocketNamesItsOwner) {
  sim::TestMachine machine;
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  int gone = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  ASSERT_GE(gone, 0);
  // Both inodes are read while the sockets are open, because a closed descriptor can no longer be
  // queried.
  unsigned long live = inode_of(held), dead = inode_of(gone);
  ASSERT_NE(live, 0u);
  ::close(gone);
  struct Case {
    const char* what;
    std::string rows;
    bool found;
  } cases[] = {
      {"established and held", row("01", 0, live), true},
      {"time-wait", row("06", 0, 0), false},
      {"orphaned fin-wait", row("05", 0, 0), false},
      {"half-closed, still held", row("05", 0, live), false},
      {"closing, still held", row("08", 0, live), false},
      {"established without inode", row("01", 0, 0), false},
      {"established, nobody holds it", row("01", 0, dead), false},
      {"an old time-wait row before the live one", row("06", 0, 0) + row("01", 0, live), true},
  };
  std::string table = machine.folder() + "/tcp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary stream truncates the file and closes at the end of the statement, so the
    // lookup reads just this case's rows.
    std::ofstream(table) << kHeader << c.rows;
    os::LoopbackPeerOwner owner;
    bool found = sim::loopback_peer_owner("ipv4:127.0.0.1:40000", "ipv4:127.0.0.1:50000", {table}, &owner);
    EXPECT_EQ(found, c.found);
    // Every row carries uid 0, so this fails if a refused row is still taken for root.
    EXPECT_EQ(owner.administrator, c.found);
    if (c.found) {
      EXPECT_EQ(owner.process_id, static_cast<uint32_t>(::getpid()));
    } else {
      EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_FOUND);
    }
  }
  ::close(held);
}

}  // namespace
