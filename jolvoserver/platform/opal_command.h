// TCG commands in one ComPacket / Packet / SubPacket, and the parsers of the TPer's replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "jolvoserver/platform/opal_data.h"
#include "jolvoserver/platform/opal_uid.h"

namespace jolvo::opal {

// ComPacket (20), Packet (24) and SubPacket (12) headers.
inline constexpr size_t kHeaderBytes = 56;

class COpalCommand {
 public:
  COpalCommand(uint32_t hsn, uint32_t tsn, uint16_t comid);
  virtual ~COpalCommand() = default;
  COpalCommand(const COpalCommand&) = delete;
  COpalCommand& operator=(const COpalCommand&) = delete;

  virtual size_t encode_body(uint8_t* buffer, size_t room) const;
  virtual size_t write_padding(uint8_t* buffer) const;
  virtual size_t body_size() const;

  // The whole command; 0 (nothing written) when it does not fit in `room`.
  size_t SerializeComPacket(uint8_t* buffer, size_t room);

  COpalCmdPayload& payload() { return payload_; }
  uint16_t comid() const { return comid_; }
  uint32_t hsn() const { return hsn_; }
  uint32_t tsn() const { return tsn_; }
  size_t padding_length() const { return padding_; }
  size_t total_length() const { return total_; }

 protected:
  // Empties the payload and names the invoking object and method.
  void begin_call(OpalUid invoking, OpalMethod method);

  COpalCmdPayload payload_;
  OpalUid invoking_ = OpalUid::SessionManager;
  OpalMethod method_ = OpalMethod::StartSession;

 private:
  uint16_t comid_;
  uint32_t hsn_;
  uint32_t tsn_;
  size_t padding_ = 0;
  size_t total_ = 0;
};

class CCmdStartSession : public COpalCommand {
 public:
  explicit CCmdStartSession(uint16_t comid);
  // HSN, SP, Write, then HostChallenge (named 0; only when given) and HostSigningAuthority (named 3).
  void build(uint32_t host_session, const Uid& sp, bool write, const uint8_t* challenge, size_t challenge_length,
             const Uid& authority);
};

class CLockGlobalRange : public COpalCommand {
 public:
  CLockGlobalRange(uint32_t hsn, uint32_t tsn, uint16_t comid);
  // Values (named 1) = [ReadLocked (7), WriteLocked (8)].
  void build(uint8_t read_locked, uint8_t write_locked);
};

class CCmdEndSession : public COpalCommand {
 public:
  CCmdEndSession(uint32_t hsn, uint32_t tsn, uint16_t comid);
  size_t encode_body(uint8_t* buffer, size_t room) const override;
  // The caller's zeroed buffer supplies the pad bytes.
  size_t write_padding(uint8_t* buffer) const override;
  size_t body_size() const override;
};

class COpalResponse {
 public:
  virtual ~COpalResponse();
  COpalResponse(const COpalResponse&) = delete;
  COpalResponse& operator=(const COpalResponse&) = delete;
  virtual int status() const = 0;

  // Bytes of the ComPacket kept; 0 when the reply was unreadable.
  size_t copied_length() const { return copy_.size(); }

 protected:
  COpalResponse() = default;
  // Keeps the ComPacket as its Length field gives it, if it lies within what was received, and
  // returns its payload bytes (empty when unreadable).
  virtual size_t parse(const uint8_t* received, size_t received_length);
  const uint8_t* payload_bytes() const { return copy_.data() + kHeaderBytes; }
  size_t payload_length() const { return copy_.size() - kHeaderBytes; }

  std::vector<uint8_t> copy_;
};

// The Session Manager's SyncSession reply to StartSession.
class COpalSessionResp : public COpalResponse {
 public:
  COpalSessionResp(const uint8_t* received, size_t received_length);
  int status() const override { return payload_.status_list().status(); }
  const COpalCmdPayload& payload() const { return payload_; }

 private:
  size_t parse(const uint8_t* received, size_t received_length) override;
  COpalCmdPayload payload_;
};

// The reply to a method inside a session: result list, EndOfData, status list.
class COpalMethodResp : public COpalResponse {
 public:
  COpalMethodResp(const uint8_t* received, size_t received_length);
  int status() const override { return status_.status(); }
  const COpalList& result() const { return result_; }

 private:
  size_t parse(const uint8_t* received, size_t received_length) override;
  COpalList result_;
  COpalMethodStatus status_;
};

}  // namespace jolvo::opal
