/*
 * Checks the identity, size and address helpers and the validation of protocol replies against
 * simulated drive data, with no device present. Most tests are tables that build Identify data
 * from a few named fields and compare the outcome. The reply tests first obtain a well-formed
 * reply from the simulated storage stack, then change one header field or cut the reply short, so
 * a refusal can be traced to that one change.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/nvme_passthrough.h"
#include "port/sim/storage_replies.h"

namespace {

using sim::storage::ControllerIdentity;

TEST(NvmeIds, BuiltNqnTable) {
  const std::string serial = "SN0001";
  const std::string model = "Model X";
  // Vendor ids 1e4b and 1e4c come first, then the serial with the 14 blanks that fill its 20
  // bytes, then the model, whose own trailing padding is cut.
  const std::string built = "nqn.2014.08.org.nvmexpress:1e4b1e4cSN0001              Model X";
  struct Case {
    const char* name;
    std::string subnqn;
    uint32_t version;
    std::string nqn;
  } cases[] = {
      {"subnqn kept", "nqn.2022-01.com.maker:ssd-1", 0x10400, "nqn.2022-01.com.maker:ssd-1"},
      {"trailing blanks cut", "nqn.2022-01.com.maker:ssd-1   ", 0x10400, "nqn.2022-01.com.maker:ssd-1"},
      {"blank subnqn", "", 0x10400, built},
      {"only blanks", "    ", 0x10400, built},
      {"version 0 ignores subnqn", "nqn.2022-01.com.maker:ssd-1", 0, built},
      {"256 bytes without terminator", std::string(256, 'q'), 0x10400, std::string(256, 'q')},
  };
  for (const auto& c : cases) {
    auto id = sim::storage::identify_controller({.vendor_id = 0x1e4b, .subsystem_vendor_id = 0x1e4c,
                                                 .serial = serial, .model = model, .version = c.version,
                                                 .nn = 1, .subnqn = c.subnqn});
    // Whatever follows the field must not run into the text.
    if (c.subnqn.size() == 256) id[1024] = 'Z';
    EXPECT_EQ(nqn_from_identify(id), c.nqn) << c.name;
  }
  // A zero byte in the serial ends the built text there.
  auto id = sim::storage::identify_controller({.vendor_id = 1, .subsystem_vendor_id = 2, .serial = "AB",
                                               .model = "M", .nn = 1});
  // The serial starts at byte 4, so "AB" fills bytes 4 and 5 and this zero follows it directly.
  // The model behind it is lost as well.
  id[6] = 0;
  EXPECT_EQ(nqn_from_identify(id), "nqn.2014.08.org.nvmexpress:00010002AB");
}

// Which zero byte cuts the NQN: only one inside the fields the NQN is made of.
TEST(NvmeIds, NqnCutFieldTable) {
  // `field` is the name nqn_cut_field is expected to return, null where nothing is cut.
  struct Case {
    const char* name;
    std::string serial, model, subnqn;
    uint32_t version;
    const char* field;
  } cases[] = {
      {"built, no zero", "SN1", "Model", "", 0x10400, nullptr},
      {"zero inside the serial", std::string("AB\0CD", 5), "Model", "", 0x10400, "serial"},
      {"zero inside the model", "SN1", std::string("Mo\0del", 6), "", 0x10400, "model"},
      {"subnqn ended by its zeros", "SN1", "Model", "nqn.2024-01.com.example:ab", 0x10400, nullptr},
      {"zero inside the subnqn", "SN1", "Model", std::string("nqn.x:ab\0cd", 11), 0x10400, "subsystem NQN"},
      {"serial unused beside a subnqn", std::string("AB\0CD", 5), "Model", "nqn.x:ab", 0x10400, nullptr},
      {"subnqn unused at version 0", "SN1", "Model", std::string("nqn.x:ab\0cd", 11), 0, nullptr},
      {"256-byte subnqn", "SN1", "Model", std::string(256, 'q'), 0x10400, nullptr},
  };
  for (const auto& c : cases) {
    auto id = sim::storage::identify_controller({.vendor_id = 1, .subsystem_vendor_id = 2, .serial = c.serial,
                                                 .model = c.model, .version = c.version, .nn = 1,
                                                 .subnqn = c.subnqn});
    const char* field = nqn_cut_field(id);
    // EXPECT_STREQ takes null pointers: null equals only null, so a case that expects no cut fails
    // if a name comes back.
    EXPECT_STREQ(field, c.field) << c.name;
  }
}

TEST(NvmeIds, NamespaceSize) {
  EXPECT_EQ(namespace_size_from_identify(sim::storage::identify_namespace({.nsze = 1000, .lbads = {9}})), 512000u);
  // An exponent of 0 is read as 9, so 1000 blocks give the same 512000 bytes as above.
  EXPECT_EQ(namespace_size_from_identify(sim::storage::identify_namespace({.nsze = 1000, .lbads = {0}})), 512000u);
  EXPECT_EQ(namespace_size_from_identify(
                sim::storage::identify_namespace({.nsze = 10, .flbas = 0x11, .lbads = {9, 12}})),
            40960u);  // format index is FLBAS bits 0-3
}

// Covers a missing domain, domains wider than 16 bits, and texts that must be refused whole: too
// few numbers, a trailing blank, another bus, or nothing.
TEST(NvmeIds, PciLocationTable) {
  struct Case {
    const char16_t* text;
    uint32_t domain, bus, device, function;
  } cases[] = {
      {u"PCI bus 3, device 0, function 0", 0, 3, 0, 0},
      {u"PCI bus 94, device 2, function 1", 0, 94, 2, 1},
      {u"PCI Segment 1 bus 59, device 0, function 0", 1, 59, 0, 0},
      {u"PCI 131072 1 2 3", 0, 1, 2, 3},  // domain masked to 17 bits
      {u"PCI 65537 1 2 3", 0x10001, 1, 2, 3},
      {u"Port_#0001.Hub_#0004", 0, 0, 0, 0},
      {u"PCI bus 3, device 0", 0, 0, 0, 0},
      {u"PCI bus 3, device 0, function 0 ", 0, 0, 0, 0},
      {u"", 0, 0, 0, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Starts out non-zero so that the refused texts prove the address is cleared and not just left
    // alone.
    uint64_t a = 0xFFFFFFFF;
    parse_pci_location(c.text, a);
    EXPECT_EQ(bdf_domain(a), c.domain) << "case " << i;
    EXPECT_EQ(bdf_bus(a), c.bus) << "case " << i;
    EXPECT_EQ(bdf_device(a), c.device) << "case " << i;
    EXPECT_EQ(bdf_function(a), c.function) << "case " << i;
    // The 17-bit domain starts at bit 24, so bit 40 is the highest that may be set.
    EXPECT_EQ(a >> 41, 0u) << "case " << i;
  }
  uint64_t a;
  parse_pci_location(u"PCI bus 3, device 0, function 0", a);
  EXPECT_EQ(format_bdf(bdf_domain(a), bdf_bus(a), bdf_device(a), bdf_function(a)), "0000:03:00.0");
  EXPECT_EQ(format_bdf(0, 0x3b, 0, 0), "0000:3b:00.0");
  // The domain is padded to four digits but not limited to them, so 0x10001 prints as five.
  EXPECT_EQ(format_bdf(0x10001, 0xd8, 0x1f, 7), "10001:d8:1f.7");
}

TEST(NvmeIds, SubsystemAccessors) {
  NvmeSubsystemInfo empty;
  EXPECT_EQ(empty.first_controller_address(), "");
  EXPECT_EQ(empty.first_controller_numa_node(), -1);
  EXPECT_TRUE(empty.has_no_pcie_controller());
  NvmeSubsystemInfo s;
  // "b" goes in before "a" to show that the first controller is the first by key, not by
  // insertion.
  s.controllers["b"] = {.name = "b", .address = "0000:02:00.0", .transport = "tcp", .numa_node = 1};
  s.controllers["a"] = {.name = "a", .address = "0000:01:00.0", .transport = "rdma", .numa_node = 0};
  EXPECT_EQ(s.first_controller_address(), "0000:01:00.0");
  EXPECT_EQ(s.first_controller_numa_node(), 0);
  EXPECT_TRUE(s.has_no_pcie_controller());
  s.controllers["b"].transport = "pcie";
  EXPECT_FALSE(s.has_no_pcie_controller());
}

// A protocol data reply as the storage stack returns it for the given query.
std::vector<uint8_t> reply_for(uint32_t type, uint32_t value, uint32_t length,
                               const std::vector<uint8_t>& data, uint32_t dw0 = 0) {
  sim::storage::NvmeResponder r;
  // Each handler returns the same data, so the query's type and value alone decide which of them
  // answers.
  r.identify_controller = [&] { return data; };
  r.identify_namespace = [&](uint32_t) { return data; };
  r.log_page = [&](uint32_t) { return data; };
  r.get_feature = [&](uint32_t, uint32_t) -> std::optional<uint32_t> { return dw0; };
  std::vector<uint8_t> buf(48 + length, 0);
  // These words start at byte 0: the data offset lies at byte 24 and the data length at byte 28,
  // which are the places the rejection cases overwrite. The offset counts from byte 8, so 40 puts
  // the data at byte 48, right behind the header.
  uint32_t q[] = {49, 0, 3, type, value, 0, 40, length};
  std::memcpy(buf.data(), q, sizeof q);
  auto rep = sim::storage::answer_protocol_query(r, buf, buf);
  EXPECT_EQ(rep.error, 0u);
  // Cut to what was returned, because the checks compare offsets and lengths with the size of the
  // reply.
  buf.resize(rep.returned);
  return buf;
}

// Overwrites four bytes at byte offset `at`, in the machine's byte order. `at` + 4 must lie inside
// the buffer.
void set32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

TEST(NvmeIds, IdentifyRejections) {
  auto good = sim::storage::identify_controller({.vendor_id = 0x1e4b, .nn = 1});
  std::vector<uint8_t> out(4096);
  auto ok = reply_for(1, 1, 4096, good);
  // The unchanged reply has to pass first; otherwise the cases derived from it could be refused
  // for some other reason.
  EXPECT_EQ(check_protocol_reply(ProtocolCommand::identify_controller, ok, out.data(), nullptr), 0);
  struct Case {
    const char* name;
    ProtocolCommand cmd;
    std::vector<uint8_t> reply;
  };
  std::vector<Case> cases;
  cases.push_back({"vendor 0", ProtocolCommand::identify_controller,
                   reply_for(1, 1, 4096, sim::storage::identify_controller({.vendor_id = 0, .nn = 1}))});
  cases.push_back({"nn 0", ProtocolCommand::identify_controller,
                   reply_for(1, 1, 4096, sim::storage::identify_controller({.vendor_id = 1, .nn = 0}))});
  auto r = ok;
  set32(r, 0, 40);
  cases.push_back({"version", ProtocolCommand::identify_controller, r});
  r = ok;
  set32(r, 4, 52);
  cases.push_back({"size", ProtocolCommand::identify_controller, r});
  r = ok;
  // Data would start at byte 408 and need 4096 more, while the reply ends at 4144.
  set32(r, 24, 400);
  cases.push_back({"controller offset past the reply", ProtocolCommand::identify_controller, r});
  cases.push_back({"controller reply cut", ProtocolCommand::identify_controller,
                   std::vector<uint8_t>(ok.begin(), ok.begin() + 2000)});
  auto ns = reply_for(1, 0, 4096, sim::storage::identify_namespace({.nsze = 8}));
  r = ns;
  set32(r, 24, 48);
  cases.push_back({"namespace offset above 40", ProtocolCommand::identify_namespace, r});
  r = ns;
  set32(r, 28, 4095);
  cases.push_back({"namespace length below 4096", ProtocolCommand::identify_namespace, r});
  auto smart = reply_for(2, 2, 512, sim::storage::smart_log(0, 300, 100, 1, 5));
  r = smart;
  // 8 + 100 + 512 is 620, past the end of a 560-byte reply.
  set32(r, 24, 100);
  cases.push_back({"smart offset past the reply", ProtocolCommand::smart_log, r});
  auto feat = reply_for(3, 6, 4, {}, 1);
  r = feat;
  set32(r, 24, 39);
  cases.push_back({"feature offset below 40", ProtocolCommand::get_feature, r});
  r = feat;
  set32(r, 28, 3);
  cases.push_back({"feature length below 4", ProtocolCommand::get_feature, r});
  // 30 bytes end in the middle of the length field at 28-31, so the header itself is incomplete.
  cases.push_back({"feature header cut", ProtocolCommand::get_feature, std::vector<uint8_t>(feat.begin(), feat.begin() + 30)});
  for (auto& c : cases) {
    uint32_t dw0 = 0;
    // -22 is kErrInvalid.
    EXPECT_EQ(check_protocol_reply(c.cmd, c.reply, out.data(), &dw0), -22) << c.name;
  }
  // A namespace reply whose data offset is below 40 is copied from that offset.
  r = ns;
  // An offset of 32 makes the copy start at byte 40, 8 bytes before the real data.
  set32(r, 24, 32);
  std::vector<uint8_t> nsout(4096);
  // Stops the test on failure, as the bytes checked next would not have been written.
  ASSERT_EQ(check_protocol_reply(ProtocolCommand::identify_namespace, r, nsout.data(), nullptr), 0);
  EXPECT_EQ(nsout[8], 8);  // the NSZE at 48 now sits at 8
  uint32_t dw0 = 0;
  EXPECT_EQ(check_protocol_reply(ProtocolCommand::get_feature, feat, nullptr, &dw0), 0);
  EXPECT_EQ(dw0, 1u);
}

TEST(NvmeIds, ControllerFeatureBits) {
  // OACS 0x9 sets bits 0 (security) and 3 (namespace management). ONCS 0xD sets bits 0 (compare),
  // 2 (deallocate) and 3 (write zeroes). VWC counts by its bit 0.
  auto id = sim::storage::identify_controller({.vendor_id = 1, .oacs = 0x9, .nn = 1, .oncs = 0xD, .vwc = 1});
  EXPECT_EQ(nvme_controller_features(id), NVME_FEAT_NS_MGMT | NVME_FEAT_DEALLOC | NVME_FEAT_WRITE_ZEROES |
                                              NVME_FEAT_COMPARE | NVME_FEAT_VWC | NVME_FEAT_SECURITY);
  // Here the bits next to those are set instead, and none of them may yield a feature: VWC 6, for
  // instance, has bit 0 clear.
  id = sim::storage::identify_controller({.vendor_id = 1, .oacs = 0x6, .nn = 1, .oncs = 0x2, .vwc = 6});
  EXPECT_EQ(nvme_controller_features(id), 0u);
}

}  // namespace
