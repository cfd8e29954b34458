// windows.h as every Windows source of the seam includes it. WIN32_LEAN_AND_MEAN leaves out the
// rarely used parts, winsock.h among them, so that winsock2.h can follow; NOMINMAX keeps the min
// and max macros from breaking std::min and std::max. Include this instead of windows.h, and
// before any header that needs windows.h's types (bcrypt.h, winhttp.h, aclapi.h, ...).

#ifndef KVSPL_PLATFORM_WIN32_LEAN_WINDOWS_H_
#define KVSPL_PLATFORM_WIN32_LEAN_WINDOWS_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#endif  // KVSPL_PLATFORM_WIN32_LEAN_WINDOWS_H_
