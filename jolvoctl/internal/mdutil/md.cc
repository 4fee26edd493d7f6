/*
 * Answers md queries for a host that keeps no md drive groups, and holds the one reader the
 * process uses. Reader() and SetReader() both work on the pointer in slot(), which starts as a
 * LinuxMDReader on Linux and an EmptyMDReader elsewhere.
 */
#include "jolvoctl/internal/mdutil/md.h"

#include "jolvoctl/internal/jvoutput/status.h"
#include "jolvoctl/internal/mdutil/linux_md.h"

namespace jolvoctl::mdutil {

Error EmptyMDReader::LoadMDConfig(::jvapi::MDConfig* config) {
  config->Clear();
  return {};
}

Error EmptyMDReader::GetMDInfoByUUID(const std::string&, MD*) { return Error::Plain("failed to get MD id"); }

Error EmptyMDReader::GetNvmeDevicePath(const std::string& nqn, std::string*) {
  return Error::Plain("subnqn " + nqn + " not found");
}

std::string EmptyMDReader::GetPDState(const ::jvapi::MDDriveGroup&, const std::string&) { return "MISSING"; }

std::string EmptyMDReader::GetDGState(const ::jvapi::MDDriveGroup& dg) {
  // A group with members is OFFLINE because GetPDState reports every one of them MISSING.
  return dg.pds().empty() ? "OPTIMAL" : "OFFLINE";
}

std::string EmptyMDReader::VDDevicePath(const std::string&) { return ""; }

Error EmptyMDReader::DeleteDG(uint32_t dg_id) { return jvoutput::NonExistError("DG%u not found", dg_id); }

namespace {
std::unique_ptr<MDReader>& slot() {
#ifdef __linux__
  static std::unique_ptr<MDReader> reader = std::make_unique<LinuxMDReader>();
#else
  static std::unique_ptr<MDReader> reader = std::make_unique<EmptyMDReader>();
#endif
  return reader;
}
}  // namespace

MDReader& Reader() { return *slot(); }

std::unique_ptr<MDReader> SetReader(std::unique_ptr<MDReader> reader) {
  // The swap hands the old reader to the caller; references taken earlier from Reader() dangle
  // once it is destroyed.
  std::swap(slot(), reader);
  return reader;
}

}  // namespace jolvoctl::mdutil
