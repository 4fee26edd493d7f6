/*
 * Checks the simulated device tree from three sides: its own lookups and changes, the SetupDi
 * information sets, and the CM interface lists. Devices come in through the builder's JSON state,
 * filled before the TestMachine is made from it, or through add() on the live tree. The tests then
 * compare what a caller sees before, after and during changes. The NQN table stands apart and
 * needs no machine.
 */
#include "port/sim/device_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "port/os/cfgmgr.h"
#include "port/os/text.h"
#include "port/sim/builder.h"
#include "port/sim/nvme_identity.h"

namespace {

// At version 0x10400 a subsystem name that is not blank comes back without its trailing spaces. A
// blank one, or version 0, gives a name built from the two ids as four hex digits each, the serial
// padded with spaces to 20 characters, and the model.
TEST(NvmeIdentityTest, Nqn) {
  struct Row {
    std::string subnqn;
    uint32_t version;
    std::string model;
    std::string nqn;
  } table[] = {
      {"nqn.2019-10.com.example:ssd:1   ", 0x10400, "M", "nqn.2019-10.com.example:ssd:1"},
      {"   ", 0x10400, "Model X",
       "nqn.2014.08.org.nvmexpress:1e4b1e4cSER1                Model X"},
      {"nqn.2019-10.com.example:ssd:1", 0, "Model X",
       "nqn.2014.08.org.nvmexpress:1e4b1e4cSER1                Model X"},
  };
  for (auto& r : table) EXPECT_EQ(sim::nvme_nqn(0x1e4b, 0x1e4c, "SER1", r.model, r.subnqn, r.version), r.nqn);
}

TEST(DeviceTreeTest, SetsOverTheTree) {
  sim::MachineBuilder b;
  b.state()["device_tree"]["nodes"] = sim::json::array(
      {sim::json{{"instance_id", "PCI\\A"},
                 {"properties", {{"FriendlyName", "Disk A"}}},
                 {"interfaces", {{{"class", "disk"}, {"path", "\\\\?\\scsi#disk&a#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"}}}}},
       sim::json{{"instance_id", "PCI\\B"}, {"present", false},
                 {"interfaces", {{{"class", "disk"}, {"path", "\\\\?\\b"}}}}}});
  sim::TestMachine m{b};
  os::HDevInfo set = os::SetupDiGetClassDevsW(&os::GUID_DEVINTERFACE_DISK, {}, os::DIGCF_PRESENT | os::DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, os::INVALID_HANDLE_VALUE);
  os::SpDevInfoData dev;
  ASSERT_TRUE(os::SetupDiEnumDeviceInfo(set, 0, &dev));
  EXPECT_FALSE(os::SetupDiEnumDeviceInfo(set, 1, &dev));  // the absent one is left out
  EXPECT_EQ(os::GetLastError(), os::ERROR_NO_MORE_ITEMS);
  // The failed call was handed the same dev, so it is filled again from index 0 before the
  // property calls use it.
  ASSERT_TRUE(os::SetupDiEnumDeviceInfo(set, 0, &dev));

  // Property sizes are in bytes: the 4 passed first holds two units, while the whole array is 16
  // bytes, enough for the 14 needed.
  char16_t name[8];
  uint32_t type = 0, required = 0;
  EXPECT_FALSE(os::SetupDiGetDevicePropertyW(set, &dev, &os::DEVPKEY_Device_FriendlyName, &type, name, 4, &required, 0));
  EXPECT_EQ(os::GetLastError(), os::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(required, 14u);  // "Disk A" and its zero, in UTF-16
  ASSERT_TRUE(os::SetupDiGetDevicePropertyW(set, &dev, &os::DEVPKEY_Device_FriendlyName, &type, name, sizeof name, nullptr, 0));
  EXPECT_EQ(type, os::DEVPROP_TYPE_STRING);
  EXPECT_EQ(std::u16string(name), u"Disk A");
  EXPECT_FALSE(os::SetupDiGetDevicePropertyW(set, &dev, &os::DEVPKEY_Device_PDOName, &type, name, sizeof name, nullptr, 0));
  EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_FOUND);

  os::SpDeviceInterfaceData iface;
  ASSERT_TRUE(os::SetupDiEnumDeviceInterfaces(set, nullptr, &os::GUID_DEVINTERFACE_DISK, 0, &iface));
  EXPECT_TRUE(iface.Flags & os::SPINT_ACTIVE);
  os::SpDevInfoData owner;
  // Passing no buffer asks for the size: the call fails, yet still fills in required and the
  // owning device.
  EXPECT_FALSE(os::SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, &owner));
  EXPECT_EQ(os::GetLastError(), os::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(owner.DevInst, dev.DevInst);
  std::vector<uint8_t> buffer(required);
  auto* detail = reinterpret_cast<os::SpDeviceInterfaceDetailDataW*>(buffer.data());
  // cbSize is the size of the fixed structure, not of the buffer, whose length is an argument of
  // the call.
  detail->cbSize = os::kSpDeviceInterfaceDetailDataWSize;
  ASSERT_TRUE(os::SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required, nullptr, nullptr));
  EXPECT_EQ(os::utf16_to_utf8(detail->DevicePath), "\\\\?\\scsi#disk&a#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_TRUE(os::SetupDiDestroyDeviceInfoList(set));

  // A list made empty gains devices as interfaces are opened into it. The path was loaded in lower
  // case and is opened in upper case, so the match must ignore case.
  os::HDevInfo list = os::SetupDiCreateDeviceInfoList(nullptr);
  EXPECT_FALSE(os::SetupDiOpenDeviceInterfaceW(list, u"\\\\?\\nothing", 0, &iface));
  EXPECT_EQ(os::GetLastError(), os::ERROR_NO_SUCH_DEVICE_INTERFACE);
  EXPECT_TRUE(os::SetupDiOpenDeviceInterfaceW(list, u"\\\\?\\SCSI#DISK&A#1#{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}", 0, &iface));
  os::SetupDiDestroyDeviceInfoList(list);
}

// Sets and lists keep the devices as they were taken; the tree's changes reach only later ones.
TEST(DeviceTreeTest, SetsAndListsKeepWhatTheyTook) {
  sim::MachineBuilder b;
  b.state()["device_tree"]["nodes"] = sim::json::array(
      {sim::json{{"instance_id", "PCI\\A"},
                 {"properties", {{"FriendlyName", "Disk A"}}},
                 {"interfaces", {{{"class", "disk"}, {"path", "\\\\?\\a"}}}}},
       sim::json{{"instance_id", "PCI\\B"}, {"interfaces", {{{"class", "disk"}, {"path", "\\\\?\\b"}}}}}});
  sim::TestMachine m{b};
  sim::DeviceTree& tree = sim::device_tree();
  os::HDevInfo set = os::SetupDiGetClassDevsW(&os::GUID_DEVINTERFACE_DISK, {}, os::DIGCF_PRESENT | os::DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, os::INVALID_HANDLE_VALUE);
  sim::DeviceNodes before = tree.nodes();
  std::shared_ptr<const sim::DeviceNode> a = tree.find("PCI\\A");
  ASSERT_TRUE(a);

  // update() puts a changed device in place of the old one, so the pointer taken above still leads
  // to the old name.
  ASSERT_TRUE(tree.update("PCI\\A", [](sim::DeviceNode& n) { n.set_string("FriendlyName", "Renamed"); }));
  ASSERT_TRUE(tree.remove("PCI\\B"));
  sim::DeviceNode c;
  c.instance_id = "PCI\\C";
  tree.add(c);

  EXPECT_EQ(a->string("FriendlyName"), "Disk A");
  EXPECT_EQ(tree.find("PCI\\A")->string("FriendlyName"), "Renamed");
  auto ids = [](const sim::DeviceNodes& nodes) {
    std::vector<std::string> out;
    for (auto& n : nodes)
      if (n.instance_id.starts_with("PCI\\")) out.push_back(n.instance_id);
    return out;
  };
  EXPECT_EQ(ids(before), (std::vector<std::string>{"PCI\\A", "PCI\\B"}));
  EXPECT_EQ(ids(tree.nodes()), (std::vector<std::string>{"PCI\\A", "PCI\\C"}));

  os::SpDevInfoData dev;
  char16_t name[16];
  uint32_t type = 0;
  ASSERT_TRUE(os::SetupDiEnumDeviceInfo(set, 0, &dev));
  ASSERT_TRUE(os::SetupDiGetDevicePropertyW(set, &dev, &os::DEVPKEY_Device_FriendlyName, &type, name, sizeof name, nullptr, 0));
  EXPECT_EQ(std::u16string(name), u"Disk A");
  EXPECT_TRUE(os::SetupDiEnumDeviceInfo(set, 1, &dev));  // B, gone from the tree, stays in the set
  os::SetupDiDestroyDeviceInfoList(set);

  // One device opened twice is two entries of the set, each with its own interface.
  os::HDevInfo list = os::SetupDiCreateDeviceInfoList(nullptr);
  os::SpDeviceInterfaceData iface;
  ASSERT_TRUE(os::SetupDiOpenDeviceInterfaceW(list, u"\\\\?\\a", 0, &iface));
  ASSERT_TRUE(os::SetupDiOpenDeviceInterfaceW(list, u"\\\\?\\A", 0, &iface));
  ASSERT_TRUE(os::SetupDiEnumDeviceInfo(list, 1, &dev));
  // Passing dev limits the enumeration to that entry, so index 1 fails below although the list
  // holds two interfaces in all.
  ASSERT_TRUE(os::SetupDiEnumDeviceInterfaces(list, &dev, &os::GUID_DEVINTERFACE_DISK, 0, &iface));
  uint32_t required = 0;
  os::SpDevInfoData owner;
  os::SetupDiGetDeviceInterfaceDetailW(list, &iface, nullptr, 0, &required, &owner);
  EXPECT_EQ(owner.DevInst, dev.DevInst);
  EXPECT_FALSE(os::SetupDiEnumDeviceInterfaces(list, &dev, &os::GUID_DEVINTERFACE_DISK, 1, &iface));
  os::SetupDiDestroyDeviceInfoList(list);
}

// Lookups run while other threads change the tree: each reads a whole list, never a freed one.
TEST(DeviceTreeTest, LookupsWhileTheTreeChanges) {
  sim::TestMachine m{sim::MachineBuilder{}};
  sim::DeviceTree& tree = sim::device_tree();
  std::atomic<bool> done{false};
  std::thread changer([&] {
    // Eight ids are reused, so add() replaces a device that is still there and inserts one that
    // remove() took. For i = 3 the loop adds X3 with disk number 103 and removes X0, as (3 + 5) %
    // 8 is 0.
    for (int i = 0; i < 20000; ++i) {
      sim::DeviceNode n;
      n.instance_id = "PCI\\X" + std::to_string(i % 8);
      n.interfaces.push_back({os::GUID_DEVINTERFACE_DISK, "\\\\?\\x" + std::to_string(i % 8), true});
      n.extra["disk"]["number"] = 100 + i % 8;
      tree.add(std::move(n));
      if (i % 3 == 0) tree.remove("PCI\\X" + std::to_string((i + 5) % 8));
    }
    done = true;
  });
  int seen = 0;
  while (!done) {
    // Either device may be missing at the moment of a lookup, so a miss is no failure and hits are
    // just summed.
    if (tree.find("PCI\\X3")) ++seen;
    if (tree.find_by_interface("\\\\?\\X4")) ++seen;
    EXPECT_GE(tree.allocate_disk_number(100), 100);
  }
  // The thread must be joined before the scope ends, as destroying a joinable std::thread
  // terminates the process. The loop above therefore uses EXPECT, which goes on after a failure,
  // where ASSERT would return early.
  changer.join();
  EXPECT_GT(seen, 0);
}

// Disks by number: the first present one in order, small numbers and others alike.
TEST(DeviceTreeTest, FindDiskTakesTheFirstPresentOfANumber) {
  sim::TestMachine m{sim::MachineBuilder{}};
  sim::DeviceTree& tree = sim::device_tree();
  auto add = [&](const std::string& id, int number, bool present) {
    sim::DeviceNode n;
    n.instance_id = id;
    n.present = present;
    n.extra["disk"]["number"] = number;
    tree.add(std::move(n));
  };
  // Number 3 belongs to an absent device first and then to two present ones, so presence and order
  // both decide. 5000 and -2 lie outside the 0 to 1023 the index keeps in its vector and go to its
  // map; 2000 misses there, 4 in the vector.
  add("PCI\\GONE3", 3, false);
  add("PCI\\A3", 3, true);
  add("PCI\\B3", 3, true);
  add("PCI\\C7", 7, false);
  add("PCI\\BIG", 5000, true);
  add("PCI\\NEG", -2, true);
  struct Case {
    int number;
    const char* id;  // nullptr: none
  } cases[] = {{3, "PCI\\A3"}, {7, nullptr}, {4, nullptr}, {5000, "PCI\\BIG"}, {-2, "PCI\\NEG"}, {2000, nullptr}};
  for (auto& c : cases) {
    uint64_t changes = 7;
    auto n = tree.find_disk(c.number, &changes);
    EXPECT_EQ(n ? n->instance_id : std::string(), c.id ? c.id : "") << c.number;
    if (c.id) {
      // Each id is used once here, so find() gives the same device and the count must be set
      // rather than 0.
      EXPECT_NE(changes, 0u) << c.number;
      EXPECT_LE(changes, sim::DeviceTree::changes()) << c.number;
    }
  }
  const uint64_t before = sim::DeviceTree::changes();
  ASSERT_TRUE(tree.remove("PCI\\A3"));
  // A removal must move the counter, or a caller relying on an unchanged count would keep using a
  // device that is gone.
  EXPECT_NE(sim::DeviceTree::changes(), before);
  auto n = tree.find_disk(3);
  EXPECT_EQ(n ? n->instance_id : std::string(), "PCI\\B3");
}

}  // namespace

namespace {

// Splits zero-terminated strings up to the empty one that closes the list; each string must have
// its zero. With two five-unit paths the first zero is at 5, the second path starts at 6, and the
// zero at 12 ends the loop.
std::vector<std::string> split_list(const std::u16string& list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < list.size() && list[at] != u'\0') {
    size_t end = list.find(u'\0', at);
    out.push_back(os::utf16_to_utf8(list.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

TEST(DeviceTreeTest, InterfaceListOfPresentDisks) {
  sim::MachineBuilder b;
  b.state()["device_tree"]["nodes"] = sim::json::array(
      {sim::json{{"instance_id", "PCI\\A"}, {"interfaces", {{{"class", "disk"}, {"path", "\\\\?\\a"}}}}},
       sim::json{{"instance_id", "PCI\\B"}, {"present", false}, {"interfaces", {{{"class", "disk"}, {"path", "\\\\?\\b"}}}}},
       sim::json{{"instance_id", "PCI\\C"}, {"interfaces", {{{"class", "disk"}, {"path", "\\\\?\\c"}}}}}});
  sim::TestMachine m{b};
  uint32_t length = 0;
  ASSERT_EQ(os::CM_Get_Device_Interface_List_SizeW(&length, &os::GUID_DEVINTERFACE_DISK, {},
                                                   os::CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
            os::CR_SUCCESS);
  EXPECT_EQ(length, 2 * 6 + 1u);  // two "\\?\x" paths with their zeros, and the closing zero
  std::u16string list(length, u'x');
  // One unit short of the 13 needed must be refused, even though both paths would fit without the
  // closing zero.
  EXPECT_EQ(os::CM_Get_Device_Interface_ListW(&os::GUID_DEVINTERFACE_DISK, {}, list.data(), length - 1,
                                              os::CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
            os::CR_BUFFER_SMALL);
  ASSERT_EQ(os::CM_Get_Device_Interface_ListW(&os::GUID_DEVINTERFACE_DISK, {}, list.data(), length,
                                              os::CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
            os::CR_SUCCESS);
  EXPECT_EQ(split_list(list), (std::vector<std::string>{"\\\\?\\a", "\\\\?\\c"}));
  // A class that no device has is a success with an empty list. The buffer still holds the earlier
  // paths, so a zero at its start shows that the call wrote there.
  const os::Guid nobody{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EXPECT_EQ(os::CM_Get_Device_Interface_ListW(&nobody, {}, list.data(), length,
                                              os::CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
            os::CR_SUCCESS);
  EXPECT_TRUE(split_list(list).empty());
  EXPECT_EQ(list[0], u'\0');
}

}  // namespace
