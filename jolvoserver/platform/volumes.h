// Volumes of a disk, whether a disk carries one, Windows' offline and read-only disk attributes,
// and the identifiers of the disk that holds Windows.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "port/os/types.h"

bool set_disk_attributes(os::Handle disk, uint64_t mask, bool set);
void lock_and_dismount_volume(os::Handle volume);
// Read handles of every volume with an extent on the disk; the caller closes them.
std::vector<os::Handle> get_disk_volumes(os::Handle disk);
// True also when the disk itself or its number cannot be read: such a disk counts as busy. A
// volume that cannot be opened or read is logged and passed over.
bool disk_has_volume(const std::string& path);
int set_disk_offline(const std::string& path, bool offline);
int set_disk_readonly(const std::string& path, bool readonly);
// The NQN and WWID of the system disk, computed once (again while none could be read).
std::set<std::string> get_rootfs_disk_ids();
// Tests: forgets the computed identifiers, so the next call reads the machine again.
void reset_rootfs_disk_ids();
