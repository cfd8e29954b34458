// The status a transport's PrintJob returns: the Windows S_OK and E_FAIL values, which callers
// and stored diagnostics know.

#ifndef KVSPL_KSPOOLER_PRINT_STATUS_H_
#define KVSPL_KSPOOLER_PRINT_STATUS_H_

#include <cstdint>

inline constexpr int32_t kStatusOk = 0;
inline constexpr int32_t kStatusFail = static_cast<int32_t>(0x80004005u);

#endif  // KVSPL_KSPOOLER_PRINT_STATUS_H_
