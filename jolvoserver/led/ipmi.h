// Raw IPMI requests to the baseboard management controller, an ipmitool-style command line, and
// the drive state of a bay on a "Dell Inc." backplane. Requests run on one thread at a time (the
// LED manager's slot lock serialises them); the session and the server type are process-wide.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// One way to reach the BMC. The Windows form is the Microsoft_IPMI provider of ROOT\WMI.
class IpmiTransport {
 public:
  virtual ~IpmiTransport() = default;
  // 0 or -1.
  virtual int open(bool verbose) = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  // One request; opens the session when it is not open and leaves it open. `response_length` is
  // the capacity of `response` on input and the bytes stored on output. 0 when the BMC answered
  // (its code in `completion_code`), -1 otherwise.
  virtual int cmdraw(uint8_t command, uint8_t netfn, uint8_t lun, uint8_t responder, const uint8_t* data,
                     int data_length, uint8_t* response, int* response_length, uint8_t* completion_code,
                     bool verbose) = 0;
};

// The process's transport: the WMI provider unless one was set.
IpmiTransport& ipmi_transport();
void set_ipmi_transport(std::shared_ptr<IpmiTransport> transport);

// The WMI provider's session (the default transport).
int ipmi_open_ms(bool verbose);
void ipmi_close_ms();
int ipmi_cmdraw_ms(uint8_t command, uint8_t netfn, uint8_t lun, uint8_t responder, const uint8_t* data,
                   int data_length, uint8_t* response, int* response_length, uint8_t* completion_code, bool verbose);

// Sends every command of a line such as "ipmitool raw 0x30 0x70 0x0c 0 && ipmitool raw 6 1",
// each on a session of its own. Always 0; failures are logged.
int send_ipmi_command(const std::string& command_line);

// Shows `state` on the backplane bay of the drive at bus:device.function. Always 0; failures are
// logged. The server type is learnt from the BMC once per process.
int dell_set_drive_state(uint8_t bus, uint8_t device, uint8_t function, uint16_t state);
// Forgets the learnt server type (tests start from an unknown machine).
void reset_dell_server_type();
