/*
 * Hands out one process-wide recursive mutex, created on first use.
 */
#include "jolvoserver/persistence/singleton.h"

std::recursive_mutex& jolvo_singleton_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}
