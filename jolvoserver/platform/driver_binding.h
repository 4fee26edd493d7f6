// Moving NVMe controllers between the inbox driver and the product's controller driver.
#pragma once

#include <mutex>
#include <string>
#include <vector>

// Serialises every bind and unbind with the commands around it.
std::recursive_mutex& bind_lock();

// 0 (switched, already so, or no wanted driver among the compatible ones), kErrNotFound or
// kErrInvalid. A platform error (std::exception) passes to the caller, with the device lists
// released.
int switch_disk_driver(std::u16string path, bool bind);
int bind_nqn(const std::string& nqn);
int unbind_nqn(const std::string& nqn);
int unbind_device(const std::string& nqn, const std::string& path);
// Gives every driver-bound controller whose NQN is not in `configured` back to the inbox driver.
// Throws nothing: a platform error is logged with the controller it stopped, which stays as it
// is, and the others are tried. 0, or the controller listing's negative result (-5 for a
// platform error).
int unbind_unconfigured_drives(const std::vector<std::string>& configured);
