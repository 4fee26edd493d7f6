// The PDO name of a disk, as the kernel driver's block-device record wants it.
#pragma once

// Reads the UTF-8 interface path at +8 of an IOCTL_BLK_CREATE record and writes the device's PDO
// name as wide text into its 512-byte field at +264. 0, kErrNotFound (no such interface) or
// kErrInvalid.
int get_pdo_name(void* record);
