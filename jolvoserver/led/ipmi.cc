/*
 * Sends raw IPMI commands through the WMI class Microsoft_IPMI, for command lines in the style of
 * ipmitool and for drive states on Dell servers. Both uses go through one_request, which takes the
 * transport chosen by ipmi_transport() and closes its session after the command. That is the one
 * given to set_ipmi_transport or, without one, the built-in WMI transport, which the ipmi_*_ms
 * functions use directly. The server type found by dell_set_drive_state is kept between calls
 * until reset_dell_server_type.
 */
#include "jolvoserver/led/ipmi.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/words.h"
#include "port/os/text.h"
#include "port/os/wmi.h"

namespace {

// The table follows the code order from 0x80041001 on, so 0x80041002 takes index 1,
// WBEM_E_NOT_FOUND. Codes outside it give an empty string, which the caller can print as it is.
const char* wbem_status_name(os::HRESULT hr) {
  static const char* const kNames[] = {
      "WBEM_E_FAILED",          "WBEM_E_NOT_FOUND",       "WBEM_E_ACCESS_DENIED", "WBEM_E_PROVIDER_FAILURE",
      "WBEM_E_TYPE_MISMATCH",   "WBEM_E_OUT_OF_MEMORY",   "WBEM_E_INVALID_CONTEXT", "WBEM_E_INVALID_PARAMETER",
      "WBEM_E_NOT_AVAILABLE",   "WBEM_E_CRITICAL_ERROR"};
  uint32_t code = static_cast<uint32_t>(hr);
  if (code >= 0x80041001u && code <= 0x8004100Au) return kNames[code - 0x80041001u];
  return "";
}

// The value travels in the i4 field; the VT_UI1 tag is what marks it as a single byte.
os::Variant byte_value(uint8_t v) {
  os::Variant out;
  out.vt = os::VT_UI1;
  out.i4 = v;
  return out;
}

class WmiIpmiTransport : public IpmiTransport {
 public:
  // Takes COM, locator, services, class, enumerator and first instance in that order, each step
  // needing the ones before. A failing step gives back all that was taken and returns -1, so the
  // next attempt starts from nothing.
  int open(bool verbose) override {
    verbose_ = verbose;
    if (os::FAILED(os::CoInitializeEx(os::COINIT_MULTITHREADED))) {
      say("ipmi_open_ms: CoInitializeEx error\n");
      return -1;
    }
    // Set only after a successful initialization, so that end_com makes exactly one matching
    // CoUninitialize call.
    com_ = true;
    if (os::FAILED(os::CoCreateWbemLocator(os::CLSCTX_INPROC_SERVER, &locator_))) {
      locator_ = nullptr;
      end_com();
      say("ipmi_open_ms: CreateInstance(WbemLoc) error\n");
      return -1;
    }
    if (os::FAILED(os::WbemConnectServer(locator_, u"ROOT\\WMI", &services_))) {
      services_ = nullptr;
      os::WbemRelease(locator_);
      locator_ = nullptr;
      end_com();
      say("ipmi_open_ms: ConnectServer error\n");
      return -1;
    }
    // WMI acts under the caller's identity, so the connection has to allow impersonation before
    // the first call is made through it.
    if (os::FAILED(os::CoSetProxyBlanket(services_, os::RPC_C_AUTHN_WINNT, os::RPC_C_AUTHZ_NONE,
                                         os::RPC_C_AUTHN_LEVEL_CALL, os::RPC_C_IMP_LEVEL_IMPERSONATE, os::EOAC_NONE))) {
      say("ipmi_open_ms: Cannot SetProxyBlanket\n");
      close();
      return -1;
    }
    if (os::FAILED(os::WbemGetObject(services_, u"Microsoft_IPMI", &class_))) {
      // Set to null so that close() does not try to release a handle that the failed call never
      // gave.
      class_ = nullptr;
      close();
      say("ipmi_open_ms: cannot open microsoft_ipmi driver (ipmidrv.sys)\n");
      return -1;
    }
    if (os::FAILED(os::WbemCreateInstanceEnum(services_, u"microsoft_ipmi", 0, &enumerator_))) {
      enumerator_ = nullptr;
      close();
      say("ipmi_open_ms: cannot open microsoft_ipmi Enum\n");
      return -1;
    }
    uint32_t returned = 0;
    // The call can succeed and still deliver nothing, when the class exists without an instance;
    // the count catches that.
    if (os::FAILED(os::WbemNext(enumerator_, os::WBEM_INFINITE, &instance_, &returned)) || returned == 0) {
      instance_ = nullptr;
      say("ipmi_open_ms: Cannot get microsoft_ipmi instance\n");
      close();
      return -1;
    }
    os::Variant path;
    // The path must be a string: WbemExecMethod later addresses the instance by it.
    if (os::FAILED(os::WbemGet(instance_, u"__RelPath", &path)) || path.vt != os::VT_BSTR) {
      if (verbose_) std::printf("ipmi_open_ms: Cannot get instance Path %s\n", "__RelPath");
      close();
      return -1;
    }
    path_ = path.bstr;
    if (verbose_) std::printf("ipmi_open_ms: ObjectPath: %s\n", os::utf16_to_utf8(path_).c_str());
    open_ = true;
    return 0;
  }

  // Releases in the reverse of the order of open() and leaves COM last, since no interface may be
  // released after CoUninitialize. Null handles are skipped, so a half-opened or closed session is
  // fine as well.
  void close() override {
    for (os::Handle* h : {&instance_, &enumerator_, &class_, &services_, &locator_}) {
      if (*h) os::WbemRelease(*h);
      *h = nullptr;
    }
    path_.clear();
    open_ = false;
    end_com();
  }

  bool is_open() const override { return open_; }

  // Opens the session on demand and leaves it open. response_length is the buffer's capacity on
  // entry and the number of bytes stored on return. The result is 0 once the provider has
  // answered, even if the completion code reports a failure, so callers check both.
  int cmdraw(uint8_t command, uint8_t netfn, uint8_t lun, uint8_t responder, const uint8_t* data, int data_length,
             uint8_t* response, int* response_length, uint8_t* completion_code, bool verbose) override {
    verbose_ = verbose;
    if (!open_) {
      int rc = open(verbose);
      if (rc != 0) return rc;
    }
    Call call;
    if (os::FAILED(os::WbemGetMethod(class_, u"RequestResponse", &call.signature))) {
      call.signature = nullptr;
      say("ipmi_cmdraw_ms: Cannot get RequestResponse method\n");
      return -1;
    }
    // The arguments of a WMI method are properties of an object spawned from its signature; the
    // fields below are put there one by one.
    if (os::FAILED(os::WbemSpawnInstance(call.signature, &call.in))) {
      call.in = nullptr;
      return -1;
    }
    os::Variant size;
    size.vt = os::VT_I4;
    size.i4 = data_length;
    if (os::FAILED(os::WbemPut(call.in, u"Command", byte_value(command))) ||
        os::FAILED(os::WbemPut(call.in, u"NetworkFunction", byte_value(netfn))) ||
        os::FAILED(os::WbemPut(call.in, u"Lun", byte_value(lun))) ||
        os::FAILED(os::WbemPut(call.in, u"ResponderAddress", byte_value(responder))) ||
        os::FAILED(os::WbemPut(call.in, u"RequestDataSize", size)))
      return -1;
    os::Variant array;
    if (!os::SafeArrayCreateBytes(data, static_cast<uint32_t>(data_length < 0 ? 0 : data_length), &array)) {
      std::printf("ipmi_cmdraw_ms: SafeArrayCreate failed\n");
      return -1;
    }
    os::HRESULT hr = os::WbemPut(call.in, u"RequestData", array);
    if (os::FAILED(hr)) {
      std::printf("Put(RequestData) error %x\n", static_cast<unsigned>(hr));
      return -1;
    }
    hr = os::WbemExecMethod(services_, path_, u"RequestResponse", call.in, &call.out);
    if (verbose_) {
      std::printf("ipmi_cmdraw_ms(cmd=%x,netfn=%x,lun=%x,sa=%x,sdata=%d) RequestResponse ret=%x\n", command, netfn, lun,
                  responder, data_length, static_cast<unsigned>(hr));
      std::printf("ipmi_cmdraw_ms: req data(%d):", data_length);
      for (int i = 0; i < data_length; ++i) std::printf(" %02x", data[i]);
      std::printf("\n");
    }
    if (os::FAILED(hr)) {
      call.out = nullptr;
      std::printf("ipmi_cmdraw_ms: RequestResponse error %x %s\n", static_cast<unsigned>(hr), wbem_status_name(hr));
      return -1;
    }
    os::Variant value;
    if (os::FAILED(os::WbemGet(call.out, u"CompletionCode", &value))) return -1;
    if (verbose_) std::printf("ipmi_cmdraw_ms: CompletionCode %x returned\n", static_cast<unsigned>(value.i4));
    *completion_code = static_cast<uint8_t>(value.i4);
    if (os::FAILED(os::WbemGet(call.out, u"ResponseDataSize", &value))) return -1;
    // The provider counts the completion code, which leads the array, as part of the data. A size
    // of 12 therefore means 11 bytes, copied from index 1 on, and a size of 0 or 1 means none.
    int n = value.i4 > 1 ? value.i4 - 1 : 0;
    // A reply larger than the caller's buffer is cut: 24 bytes into a buffer of 20 store the first
    // 20.
    if (n > *response_length) {
      if (verbose_) std::printf("ResponseData truncated from %d to %d\n", n, *response_length);
      n = *response_length;
    }
    os::Variant bytes;
    hr = os::WbemGet(call.out, u"ResponseData", &bytes);
    if (os::FAILED(hr)) {
      if (verbose_) std::printf("Get ResponseData error %x\n", static_cast<unsigned>(hr));
      // Unreadable data does not fail the call: it returns 0 with a length of 0, which is why
      // callers check the length before they read the response.
      n = 0;
    } else {
      // The provider's size may claim more than the array holds.
      int held = bytes.array.empty() ? 0 : static_cast<int>(bytes.array.size()) - 1;
      if (n > held) n = held;
      for (int i = 0; i < n; ++i) response[i] = bytes.array[i + 1];
      if (verbose_) {
        std::printf("ipmi_cmdraw_ms: resp data(%d):", n + 1);
        for (uint8_t b : bytes.array) std::printf(" %02x", b);
        std::printf("\n");
      }
    }
    *response_length = n;
    return 0;
  }

 private:
  // The parameter objects of one request, released on every way out.
  struct Call {
    os::Handle signature = nullptr, in = nullptr, out = nullptr;
    // Handles of calls that failed are null and are skipped.
    ~Call() {
      for (os::Handle h : {out, in, signature})
        if (h) os::WbemRelease(h);
    }
  };

  void say(const char* line) const {
    if (verbose_) std::printf("%s", line);
  }
  void end_com() {
    if (com_) os::CoUninitialize();
    com_ = false;
  }

  os::Handle locator_ = nullptr, services_ = nullptr, class_ = nullptr, enumerator_ = nullptr, instance_ = nullptr;
  std::u16string path_;
  bool open_ = false;
  bool com_ = false;
  bool verbose_ = false;
};

std::mutex g_transport_mutex;
// Null selects the built-in transport.
std::shared_ptr<IpmiTransport> g_transport;

// Built on first use and shared by all callers, so the ipmi_*_ms functions and one_request work on
// the same session.
WmiIpmiTransport& wmi_transport() {
  static WmiIpmiTransport transport;
  return transport;
}

// 0 while unknown.
uint8_t g_dell_server_type = 0;

bool known_server_type(uint8_t type) {
  switch (type) {
    case 0x10: case 0x11: case 0x20: case 0x21: case 0x30: case 0x31: case 0x40: case 0x41: case 0x50: case 0x51:
      return true;
    default:
      return false;
  }
}

// One request of the LED code, on a session of its own.
int one_request(uint8_t netfn, uint8_t command, const std::vector<uint8_t>& data, uint8_t* response, int* length,
                uint8_t* ccode) {
  IpmiTransport& t = ipmi_transport();
  *ccode = 0;
  // The transport takes the command before the netfn, the reverse of this function's own order.
  int rc = t.cmdraw(command, netfn, 0, 0x20, data.data(), static_cast<int>(data.size()), response, length, ccode,
                    false);
  if (rc < 0 || *ccode != 0) jolvo_log()->debug("Send IPMI raw command failed. rc = {}, ccode = {}", rc, *ccode);
  // Done after a failed request too, so the next one opens a fresh session.
  if (t.is_open()) t.close();
  return rc;
}

// A token's number: hexadecimal after "0x", else the leading decimal digits; false without one.
bool token_number(const std::string& token, long* out) {
  const bool hex = token.rfind("0x", 0) == 0 || token.rfind("0X", 0) == 0;
  const char* start = token.c_str() + (hex ? 2 : 0);
  char* end = nullptr;
  // The base is fixed, so a leading zero does not mean octal: "010" gives 10 and "0x1F" gives 31.
  // A bare "0x" has no digits after the prefix and is refused.
  long v = std::strtol(start, &end, hex ? 16 : 10);
  if (end == start) return false;
  *out = v;
  return true;
}

}  // namespace

// The mutex covers the choice, not the use of the returned reference: an installed transport must
// not be replaced while a request still runs on it.
IpmiTransport& ipmi_transport() {
  std::lock_guard lock(g_transport_mutex);
  if (g_transport) return *g_transport;
  return wmi_transport();
}

// A null pointer brings the built-in transport back.
void set_ipmi_transport(std::shared_ptr<IpmiTransport> transport) {
  std::lock_guard lock(g_transport_mutex);
  g_transport = std::move(transport);
}

int ipmi_open_ms(bool verbose) { return wmi_transport().open(verbose); }
void ipmi_close_ms() { wmi_transport().close(); }
int ipmi_cmdraw_ms(uint8_t command, uint8_t netfn, uint8_t lun, uint8_t responder, const uint8_t* data,
                   int data_length, uint8_t* response, int* response_length, uint8_t* completion_code, bool verbose) {
  return wmi_transport().cmdraw(command, netfn, lun, responder, data, data_length, response, response_length,
                                completion_code, verbose);
}

// Commands are separated by "&". In "ipmitool raw 0x06 0x59 0 0xDD" the two words are skipped,
// 0x06 becomes the netfn, 0x59 the command, and 0x00 0xDD the data. The result is 0 whatever the
// commands answer; failures are only logged.
int send_ipmi_command(const std::string& command_line) {
  std::vector<std::string> commands;
  split_string(command_line, "&", commands);
  for (const auto& command : commands) {
    std::vector<std::string> tokens;
    split_string(command, " \t", tokens);
    std::vector<long> numbers;
    bool valid = true;
    for (const auto& token : tokens) {
      if (token.rfind("ipmitool", 0) == 0 || token.rfind("raw", 0) == 0) continue;
      long v = 0;
      if (!token_number(token, &v)) {
        valid = false;
        break;
      }
      numbers.push_back(v);
    }
    // A netfn and a command are the least a request needs. A malformed command is left out, and
    // the others on the line are still sent.
    if (!valid || numbers.size() < 2) continue;
    std::vector<uint8_t> data;
    // Only the low byte is kept: 0x1FF is sent as 0xFF.
    for (size_t i = 2; i < numbers.size(); ++i) data.push_back(static_cast<uint8_t>(numbers[i]));
    uint8_t response[256];
    int length = sizeof response;
    uint8_t ccode = 0;
    one_request(static_cast<uint8_t>(numbers[0]), static_cast<uint8_t>(numbers[1]), data, response, &length, &ccode);
  }
  return 0;
}

void reset_dell_server_type() { g_dell_server_type = 0; }

// Works in up to three requests: the server type, unless already known, then the bay and slot
// behind the PCI address, then the new state for that bay. It returns 0 on every path, so a
// failure shows only in the log.
int dell_set_drive_state(uint8_t bus, uint8_t device, uint8_t function, uint16_t state) {
  auto log = jolvo_log();
  uint8_t response[20];
  int length = sizeof response;
  uint8_t ccode = 0;
  // A failing completion code or a reply too short for the bytes read is no answer: a zeroed
  // buffer would name bay 0, slot 0, another drive's bay.
  if (g_dell_server_type == 0) {
    int rc = one_request(0x06, 0x59, {0x00, 0xDD, 0x02, 0x00}, response, &length, &ccode);
    // The type is read from index 10, so at least 11 bytes must have arrived.
    if (rc != 0 || ccode != 0 || length < 11) {
      log->debug("Unable to issue IPMI command GetSystemInfo");
      return 0;
    }
    // An unknown type is not stored, so the next call asks the server again.
    if (!known_server_type(response[10])) {
      log->debug("Unable to determine Dell Server type");
      return 0;
    }
    g_dell_server_type = response[10];
  }
  const uint8_t type = g_dell_server_type;
  // t1 goes into the bay lookup and t2 into the setting of the state. Type 0x11 gives 0x07 and
  // 0x04, type 0x21 gives 0x17 and 0x14, and the known types from 0x30 up give 0x37 and 0x34.
  const uint8_t t1 = (type == 0x10 || type == 0x11) ? 0x07 : (type == 0x20 || type == 0x21) ? 0x17 : 0x37;
  const uint8_t t2 = (type == 0x10 || type == 0x11) ? 0x04 : (type == 0x20 || type == 0x21) ? 0x14 : 0x34;
  // The usual PCI packing, with the device in the upper five bits and the function in the lower
  // three: device 2, function 1 gives 0x11.
  const uint8_t devfn = static_cast<uint8_t>((device << 3) | (function & 7));

  // The request before left its reply's size here; without the reset that size would pass for the
  // buffer's capacity and cut the next reply.
  length = sizeof response;
  int rc = one_request(0x30, 0xD5, {0x01, t1, 0x06, 0x00, 0x00, 0x00, bus, devfn}, response, &length, &ccode);
  // Indexes 7 and 8 are read, so 9 bytes are needed. 0xFF in either place is taken as no bay
  // found, and no state is sent.
  if (rc != 0 || ccode != 0 || length < 9 || response[7] == 0xFF || response[8] == 0xFF) {
    log->error("Unable to determine the bay and slot of device {:x}:{:x}.{:x}", bus, device, function);
    return 0;
  }
  const uint8_t bay = response[7], slot = response[8];
  // The state goes low byte first: 0x0A is sent as 0x0A 0x00. The 12 bytes listed are then padded
  // with zeros to 20.
  std::vector<uint8_t> set = {0x00, t2,  0x0E, 0x00, 0x00, 0x00, 0x0E, 0x00, bay, slot, static_cast<uint8_t>(state & 0xFF),
                              static_cast<uint8_t>(state >> 8)};
  set.resize(20, 0);
  length = sizeof response;
  rc = one_request(0x30, 0xD5, set, response, &length, &ccode);
  if (rc != 0 || ccode != 0) log->error("Unable to set the drive state of device {:x}:{:x}.{:x}", bus, device, function);
  return 0;
}
