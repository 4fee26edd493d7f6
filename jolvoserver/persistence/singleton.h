// The process-wide mutex under which the shared stores are created.
#pragma once

#include <mutex>

std::recursive_mutex& jolvo_singleton_mutex();
