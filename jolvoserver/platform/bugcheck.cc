#include "jolvoserver/platform/bugcheck.h"

#include <cstdlib>

#include "jolvoserver/platform/log.h"

void bugcheck_failed(const std::string& place, int number) {
  auto log = jolvo_log();
  log->error("BUGCHECK FAILED: {} : {}", place, number);
  log->flush();
  // No clean-up: the other threads may be in the middle of what broke.
  std::_Exit(999);
}
