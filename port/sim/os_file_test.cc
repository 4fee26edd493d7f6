/*
 * Checks the simulated Windows file calls, the path lookup beneath them, the environment calls and
 * the text conversion, each against a machine folder or a table of cases. File tests share a
 * fixture that builds a fresh machine for every test and clears the fault rules afterwards. They
 * act through Windows paths and then look at the last error, which must be read before any other
 * call replaces it. Some also look at the host folder directly, to prove where a file really
 * landed. The test of an unloaded machine changes JOLVO_MACHINE and has to put it back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "port/os/env.h"
#include "port/os/file.h"
#include "port/os/text.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/machine.h"
#include "port/sim/paths.h"
#include "port/sim/process.h"

namespace {
namespace fs = std::filesystem;
using namespace os;

class FileTest : public ::testing::Test {
 protected:
  sim::TestMachine machine{sim::MachineBuilder()};
  // Fault rules are not part of the machine member, so they are cleared apart and cannot reach
  // into the next test.
  void TearDown() override { sim::faults().clear(); }

  // Returns an open error as text, so a failed comparison shows the number: a missing file reads
  // as "<error 2>".
  static std::string read_all(std::string_view path) {
    Handle h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
    std::string out;
    // Small on purpose, so that even short texts need several reads and the file position is
    // tested too. "hello, machine" has 14 characters: two full reads, then one of 0 bytes that
    // ends the loop.
    char buf[7];
    uint32_t n = 0;
    while (ReadFile(h, buf, sizeof buf, &n) && n > 0) out.append(buf, n);
    CloseHandle(h);
    return out;
  }
  static bool write_all(std::string_view path, std::string_view text, uint32_t attrs = FILE_ATTRIBUTE_NORMAL) {
    // CREATE_ALWAYS empties an existing file, so the text replaces the old content and is not laid
    // over it.
    Handle h = CreateFileA(path, GENERIC_WRITE, 0, CREATE_ALWAYS, attrs);
    if (h == INVALID_HANDLE_VALUE) return false;
    uint32_t n = 0;
    bool ok = WriteFile(h, text.data(), static_cast<uint32_t>(text.size()), &n) && n == text.size();
    // CloseHandle stands first in the expression, so the handle is closed even when the write
    // failed.
    return CloseHandle(h) && ok;
  }
};

TEST_F(FileTest, MissingFileAndFolderGiveWindowsErrors) {
  EXPECT_EQ(CreateFileA("C:\\Program Files\\Tessaradisk\\conf\\jolvo.conf", GENERIC_READ, FILE_SHARE_READ,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL),
            INVALID_HANDLE_VALUE);
  // The conf folder is there and only the file is missing. In the next case the folder itself is
  // missing, which has its own error number.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CreateFileA("C:\\NoSuchFolder\\x.txt", GENERIC_READ, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesA("C:\\Program Files\\nothing"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFileA("C:\\Program Files\\nothing"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A well-formed device name with no such drive answers like a missing file.
  EXPECT_EQ(CreateFileA("\\\\.\\PHYSICALDRIVE9", GENERIC_READ, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileTest, OddDeviceNamesAreNotFound) {
  // Built by hand or read from outside: none of these may throw out of the open.
  const char* names[] = {
      "\\\\.\\PHYSICALDRIVE99999999999999999999999", "\\\\.\\PHYSICALDRIVE4294967296",
      "\\\\.\\PHYSICALDRIVE",  "\\\\.\\PHYSICALDRIVE-1",
      "\\\\.\\PHYSICALDRIVE 0", "\\\\.\\PHYSICALDRIVE0x1",
      "\\\\.\\NOSUCHDEVICE",   "\\\\.\\",
      "\\\\?\\nothing#here",   "\\\\.\\Z:",
  };
  // One name has far too many digits for any integer, and 4294967296 is 2^32, which cut to 32 bits
  // would turn into drive 0. The others have no digits, a sign, a space or a hex prefix where a
  // plain number belongs.
  for (const char* name : names) {
    // Set beforehand, so that an open that throws leaves a known value for the checks below.
    Handle h = INVALID_HANDLE_VALUE;
    EXPECT_NO_THROW(h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0)) << name;
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << name;
  }
}

TEST_F(FileTest, WindowsPathsLandInTheMachineFolderCaseInsensitively) {
  ASSERT_TRUE(write_all("C:\\Program Files\\Tessaradisk\\conf\\a.txt", "hello, machine"));
  // The host path is spelled out by hand, so the test does not depend on the lookup it checks.
  std::string host = machine.folder() + "/drives/C/Program Files/Tessaradisk/conf/a.txt";
  ASSERT_TRUE(fs::exists(host));
  EXPECT_EQ(read_all("c:/PROGRAM FILES/tessaradisk/Conf/A.TXT"), "hello, machine");
  EXPECT_EQ(read_all("\\\\?\\C:\\Program Files\\Tessaradisk\\conf\\a.txt"), "hello, machine");
  EXPECT_EQ(native_path("C:\\program files\\tessaradisk\\conf\\a.txt"), host);
  // A Linux path is the host's own.
  EXPECT_EQ(native_path("/tmp/x"), "/tmp/x");
}

TEST_F(FileTest, PointerSizeFlushAndOpenAlways) {
  const char* p = "C:\\Windows\\Temp\\f.bin";
  ASSERT_TRUE(write_all(p, "0123456789"));
  Handle h = CreateFileA(p, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The open succeeded. The last error tells the caller that the file was there already.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  int64_t pos = -1, size = -1;
  ASSERT_TRUE(SetFilePointerEx(h, 4, &pos, FILE_BEGIN));
  EXPECT_EQ(pos, 4);
  uint32_t n = 0;
  // Overwrites the bytes at 4 and 5, so "0123456789" becomes "0123ab6789" and the size stays 10.
  ASSERT_TRUE(WriteFile(h, "ab", 2, &n));
  ASSERT_TRUE(SetFilePointerEx(h, -1, &pos, FILE_END));
  // One before the end of a file of 10 bytes.
  EXPECT_EQ(pos, 9);
  // From position 9 this would lead to -91, before the start of the file.
  EXPECT_FALSE(SetFilePointerEx(h, -100, &pos, FILE_CURRENT));
  ASSERT_TRUE(FlushFileBuffers(h));
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size, 10);
  EXPECT_TRUE(CloseHandle(h));
  // The number no longer stands for anything after the first close.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(read_all(p), "0123ab6789");
}

TEST_F(FileTest, AttributesBehaveAsOnWindows) {
  const char* p = "C:\\Windows\\Temp\\hidden.conf";
  ASSERT_TRUE(write_all(p, "x", FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributesA(p) & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
  // Re-creating a hidden file must name the attribute again.
  EXPECT_FALSE(write_all(p, "y"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Passes the attributes just read, hidden among them, so nothing stored is left unnamed and the
  // file may be made again.
  EXPECT_TRUE(write_all(p, "y", GetFileAttributesA(p)));
  // Sets the whole set of attributes, so the hidden bit from before is gone and only read-only
  // remains.
  ASSERT_TRUE(SetFileAttributesA(p, FILE_ATTRIBUTE_READONLY));
  // Naming the read-only attribute again does not help, since the existing file refuses write
  // access.
  EXPECT_FALSE(write_all(p, "z", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Nor is a read-only file deleted or replaced.
  EXPECT_FALSE(DeleteFileA(p));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(write_all("C:\\Windows\\Temp\\other", "o"));
  EXPECT_FALSE(MoveFileExA("C:\\Windows\\Temp\\other", p, MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // None of the refused calls may have touched the content.
  EXPECT_EQ(read_all(p), "y");
  ASSERT_TRUE(SetFileAttributesA(p, FILE_ATTRIBUTE_NORMAL));
  // With write permission back and nothing stored, no attribute is left, and that is reported as
  // FILE_ATTRIBUTE_NORMAL.
  EXPECT_EQ(GetFileAttributesA(p), FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(DeleteFileA("C:\\Windows\\Temp\\other"));
  EXPECT_EQ(GetFileAttributesA("C:\\Windows") & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(FileTest, MoveReplacesAtomicallyAndFoldersAreMade) {
  ASSERT_TRUE(CreateDirectoryA("C:\\Data"));
  EXPECT_FALSE(CreateDirectoryA("C:\\Data"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(write_all("C:\\Data\\new", "new"));
  ASSERT_TRUE(write_all("C:\\Data\\old", "old"));
  // Without the replace flag both files stay as they are, which the second move relies on.
  EXPECT_FALSE(MoveFileExA("C:\\Data\\new", "C:\\Data\\old", 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(MoveFileExA("C:\\Data\\new", "C:\\Data\\old", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(read_all("C:\\Data\\old"), "new");
  // The folder still holds "old", and only an empty one can be removed.
  EXPECT_FALSE(RemoveDirectoryA("C:\\Data"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
}

TEST_F(FileTest, FoldersAreNotOpenedDeletedOrReplacedAsFiles) {
  ASSERT_TRUE(CreateDirectoryA("C:\\Data"));
  ASSERT_TRUE(write_all("C:\\Data\\f", "f"));
  // Written in another case than the folder was made, so the lookup must find the folder before it
  // can be refused.
  EXPECT_EQ(CreateFileA("C:\\data", GENERIC_READ, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileA("C:\\DATA"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(MoveFileExA("C:\\Data\\f", "C:\\Data", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Shows that the refusal above comes from the entry being a folder. A name that is not there
  // still gets "file not found".
  EXPECT_FALSE(DeleteFileA("C:\\Data\\missing"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The failed move must have left its source in place.
  EXPECT_EQ(read_all("C:\\Data\\F"), "f");
}

TEST_F(FileTest, InjectedFaultsFailTheNthMatchingCall) {
  const char* p = "C:\\Windows\\Temp\\r.txt";
  ASSERT_TRUE(write_all(p, "abcdefghijklmnopqrstuvwxyz"));
  // The rule skips the first matching read, fails the second and is then used up. For a read, the
  // path it matches on is the object's description, which holds the host path and so ends in
  // r.txt.
  int id = sim::faults().add({.fn = "ReadFile",
                              .match = [](const sim::CallInfo& c) { return c.path.find("r.txt") != std::string_view::npos; },
                              .nth = 2,
                              .times = 1,
                              .error = ERROR_CRC});
  Handle h = CreateFileA(p, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  char buf[4];
  uint32_t n = 0;
  EXPECT_TRUE(ReadFile(h, buf, 4, &n));
  EXPECT_FALSE(ReadFile(h, buf, 4, &n));
  EXPECT_EQ(GetLastError(), ERROR_CRC);
  // The first read left 4 in n, so this shows that ReadFile resets the count before it fails.
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(ReadFile(h, buf, 4, &n));
  // The first read took "abcd" and left the position at 4, where the third one goes on.
  EXPECT_EQ(std::string(buf, 4), "efgh");  // the failed read consumed nothing
  EXPECT_EQ(sim::faults().fired(id), 1);
  CloseHandle(h);

  // With times at -1 the rule is not used up: all three opens fail.
  sim::faults().add({.fn = "CreateFileA", .nth = 1, .times = -1, .error = ERROR_SHARING_VIOLATION});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(CreateFileA(p, GENERIC_READ, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
}

TEST_F(FileTest, HandlesAreCountedForLeakChecks) {
  // The test compares with the count at its start, not with 0, so handles that are open for other
  // reasons do not matter.
  size_t before = sim::open_handle_count();
  Handle a = CreateFileA("C:\\Windows\\Temp\\h", GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
  // The first handle is still open here, so one file has two handles, each with its own number.
  Handle b = CreateFileA("C:\\Windows\\Temp\\h", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  EXPECT_EQ(sim::open_handle_count(), before + 2);
  EXPECT_NE(a, b);
  CloseHandle(a);
  CloseHandle(b);
  EXPECT_EQ(sim::open_handle_count(), before);
}

// Shows the three kinds of path. Device names lose their prefix, drive paths go into the machine
// folder under drives/<letter>, and a path without a drive stays the host's, unchanged down to its
// backslash. Surplus ".." parts stop at the root of the drive, so "C:\Windows\..\..\..\etc" ends
// at drives/C/etc and not outside the machine.
TEST(PathTest, ResolveTable) {
  sim::TestMachine m{sim::MachineBuilder()};
  struct Case {
    const char* in;
    sim::PathKind kind;
    std::string out;
  } cases[] = {
      {"\\\\.\\PHYSICALDRIVE3", sim::PathKind::device, "PHYSICALDRIVE3"},
      {"\\\\?\\scsi#disk&ven_jolvo&prod_virtual_drive#1", sim::PathKind::device, "scsi#disk&ven_jolvo&prod_virtual_drive#1"},
      {"\\\\.\\C:", sim::PathKind::device, "C:"},
      {"C:\\Windows\\INF\\stornvme.inf", sim::PathKind::file, m.folder() + "/drives/C/Windows/INF/stornvme.inf"},
      {"C:/Program Files/Tessaradisk/l10n/en-us.json", sim::PathKind::file,
       m.folder() + "/drives/C/Program Files/Tessaradisk/l10n/en-us.json"},
      {"C:\\Windows\\..\\..\\..\\etc", sim::PathKind::file, m.folder() + "/drives/C/etc"},
      {"D:\\x", sim::PathKind::file, m.folder() + "/drives/D/x"},
      {"relative\\name", sim::PathKind::host, "relative\\name"},
  };
  for (auto& c : cases) {
    auto r = sim::resolve_path(c.in);
    EXPECT_EQ(r.kind, c.kind) << c.in;
    EXPECT_EQ(r.path, c.out) << c.in;
  }
}

// Names that exist in another case resolve to the existing entry, at any depth; names that do
// not exist keep the case they were given, under the existing folders' own names.
TEST(PathTest, ResolveFindsExistingNamesInAnyCase) {
  sim::TestMachine m{sim::MachineBuilder()};
  const std::string c = m.folder() + "/drives/C";
  fs::create_directories(c + "/Data/Sub");
  // Made straight on the host with mixed case, so the names on disk are known without the lookup
  // under test.
  std::ofstream(c + "/Data/Sub/File.txt") << "x";
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"C:\\Data\\Sub\\File.txt", c + "/Data/Sub/File.txt"},
      {"C:\\Data\\Sub\\FILE.TXT", c + "/Data/Sub/File.txt"},
      {"C:\\dATA\\sub\\file.txt", c + "/Data/Sub/File.txt"},
      {"C:\\Data\\Sub\\new.tmp", c + "/Data/Sub/new.tmp"},
      {"C:\\data\\SUB\\new.tmp", c + "/Data/Sub/new.tmp"},
      {"C:\\data\\nope\\x", c + "/Data/nope/x"},
      {"C:\\Data\\Sub\\file.txt\\x", c + "/Data/Sub/File.txt/x"},
      {"C:\\Data\\.\\Other\\..\\sub\\\\FILE.txt", c + "/Data/Sub/File.txt"},
      {"C:\\DATA", c + "/Data"},
      {"C:\\", c},
  };
  // The table also covers "Other\..", which cancels out although there is no folder Other, a
  // doubled backslash, and a name below a file, where the file's own name is still found in its
  // real case.
  for (auto& k : cases) EXPECT_EQ(sim::resolve_path(k.in).path, k.out) << k.in;
}

TEST(EnvTest, MachineEnvironmentCaseInsensitiveAndExpanded) {
  sim::TestMachine m{sim::MachineBuilder().set_env("JolvoTest", "v1")};
  EXPECT_EQ(GetEnvironmentVariableA("programfiles").value_or("?"), "C:\\Program Files");
  EXPECT_EQ(GetEnvironmentVariableA("JOLVOTEST").value_or("?"), "v1");
  EXPECT_FALSE(GetEnvironmentVariableA("NoSuchVariable"));
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  // A variable that is not set stays in the text with its percent signs, and does not become
  // empty.
  EXPECT_EQ(ExpandEnvironmentStringsA("%ProgramFiles%\\Tessaradisk\\logs\\%nope%"),
            "C:\\Program Files\\Tessaradisk\\logs\\%nope%");
  SetEnvironmentVariableA("JolvoTest", "v2");
  EXPECT_EQ(GetEnvironmentVariableA("jolvotest").value_or("?"), "v2");
  // std::nullopt removes the variable, so the lookup in the next line finds nothing.
  SetEnvironmentVariableA("JolvoTest", std::nullopt);
  EXPECT_FALSE(GetEnvironmentVariableA("jolvotest"));
  std::string folder;
  ASSERT_TRUE(SHGetSpecialFolderPathA(&folder, CSIDL_PROGRAM_FILES, false));
  EXPECT_EQ(folder, "C:\\Program Files");
}

// A client that only wants its log folder must not pay for loading every module.
TEST(EnvTest, EnvironmentAndPathsOfAnUnloadedMachineComeFromItsFile) {
  // The process id keeps test runs that go on at the same time out of each other's folders.
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("jolvo-unloaded-" + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(folder);
  sim::MachineBuilder().set_env("JolvoFileOnly", "v1").write(folder);
  const char* saved = std::getenv("JOLVO_MACHINE");
  // The text is copied because the setenv() below may make the pointer from getenv() invalid.
  // After that, saved is only tested for null.
  std::string saved_value = saved ? saved : "";
  // Drops any machine loaded so far, so that the calls below depend on the folder named in
  // JOLVO_MACHINE.
  sim::Machine::release();
  ::setenv("JOLVO_MACHINE", folder.c_str(), 1);
  // Looks into the process state under its mutex and does not call Machine::get(), which would
  // load the machine.
  auto loaded = [] {
    std::lock_guard lock(sim::process().machine.mutex);
    return sim::process().machine.machine != nullptr;
  };
  EXPECT_EQ(GetEnvironmentVariableA("JOLVOFILEONLY").value_or("?"), "v1");
  EXPECT_FALSE(GetEnvironmentVariableA("NoSuchVariable"));
  EXPECT_EQ(native_path("C:\\Program Files\\x.log"), folder + "/drives/C/Program Files/x.log");
  // The lookups above, the failed one included, must all have been answered without a load.
  EXPECT_FALSE(loaded());
  // Once loaded, the machine answers the same.
  sim::Machine::get();
  EXPECT_EQ(GetEnvironmentVariableA("JOLVOFILEONLY").value_or("?"), "v1");
  EXPECT_EQ(native_path("C:\\Program Files\\x.log"), folder + "/drives/C/Program Files/x.log");
  sim::Machine::release();

  // A folder without a machine gets the default one, as a load would give it.
  const std::string empty = folder + "-empty";
  ::setenv("JOLVO_MACHINE", empty.c_str(), 1);
  EXPECT_EQ(GetEnvironmentVariableA("ProgramFiles").value_or("?"), "C:\\Program Files");
  // Asking for one variable was enough to write the default machine into the folder.
  EXPECT_TRUE(sim::machine_exists(empty));
  sim::Machine::release();

  // A variable that was not set before is removed again and not left empty, since the two are not
  // the same to getenv().
  if (saved) ::setenv("JOLVO_MACHINE", saved_value.c_str(), 1);
  else ::unsetenv("JOLVO_MACHINE");
  std::filesystem::remove_all(folder);
  std::filesystem::remove_all(empty);
}

// Each row holds a UTF-8 input, the UTF-16 expected from it and the UTF-8 that comes back. Valid
// text returns unchanged. Of invalid input, each bad byte becomes one U+FFFD, so the two bytes
// "\xe2\x82" give two of them, and each returns as the three bytes EF BF BD.
TEST(TextTest, Utf16RoundTripAndInvalidInput) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    std::string back;
  } cases[] = {
      {"Jolvo Virtual NVMe Controller", u"Jolvo Virtual NVMe Controller", "Jolvo Virtual NVMe Controller"},
      {"gr\xc3\xbc\xc3\x9f", u"gr\u00fc\u00df", "gr\xc3\xbc\xc3\x9f"},
      {"\xf0\x9f\x98\x80", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"a\xff" "b", u"a\uFFFDb", "a\xef\xbf\xbd" "b"},
      {"\xc0\xaf", u"\uFFFD\uFFFD", "\xef\xbf\xbd\xef\xbf\xbd"},      // overlong
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xe2\x82", u"\uFFFD\uFFFD", "\xef\xbf\xbd\xef\xbf\xbd"},  // truncated
  };
  for (auto& c : cases) {
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(c.utf8)), c.back) << c.utf8;
  }
  // The other direction needs its own check, since no UTF-8 input in the table can produce half a
  // surrogate pair.
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xDC00))), "\xef\xbf\xbd");  // lone low surrogate
}

}  // namespace
