// The negative errno-style results of the server's internal functions. Values are those of the
// platform's C runtime, which the callers and the logs already know.
//
// -1 is none of these and is not EPERM: as a result it says "not possible in this state" or
// "failed" where the function has logged why and the caller needs no cause (callers test < 0,
// never == -1); as an id, index, slot or NUMA node it says "none".
#pragma once

inline constexpr int kErrNotFound = -2;       // ENOENT: no such object
inline constexpr int kErrIo = -5;             // EIO: a driver request or device I/O failed
inline constexpr int kErrBadFile = -9;        // EBADF: the configuration store cannot be loaded
inline constexpr int kErrAgain = -11;         // EAGAIN: not yet; try again later
inline constexpr int kErrNoMemory = -12;      // ENOMEM: no memory, or no such controller
inline constexpr int kErrAccess = -13;        // EACCES: cannot be opened, or an SED step failed
inline constexpr int kErrBusy = -16;          // EBUSY: held open by someone
inline constexpr int kErrNoDevice = -19;      // ENODEV: the device is not there
inline constexpr int kErrInvalid = -22;       // EINVAL: invalid argument or record
inline constexpr int kErrNoSpace = -28;       // ENOSPC: no free PD id
inline constexpr int kErrNoSys = -40;         // ENOSYS: the program or call is not available
inline constexpr int kErrAddrInUse = -98;     // the API's address cannot be served (EADDRINUSE elsewhere)
inline constexpr int kErrAlready = -103;      // EALREADY: already in that state; nothing done
inline constexpr int kErrNotSupported = -129; // ENOTSUP: not supported by this drive type
inline constexpr int kErrOpNotSupp = -130;    // EOPNOTSUPP: not available on this platform
inline constexpr int kErrTooLarge = -132;     // EOVERFLOW: request larger than the drive
