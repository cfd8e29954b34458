// The names of the kernel objects by which a launcher finds an agent: the ready event every agent
// signals once it watches, and the instance mutex an agent holds for its directory text. The
// agent creates them (spool_service.h); kvspl wait-ready and the CUPS backend open them by these
// names without linking the agent's service.

#ifndef KVSPL_KSPOOLER_AGENT_OBJECTS_H_
#define KVSPL_KSPOOLER_AGENT_OBJECTS_H_

#include "base/ckstring.h"

// The ready event, shared by every agent: signalled once a watch is armed, never reset.
inline constexpr const char16_t* kReadyEventName = u"5F8A2D61-C94E-4077-B3A2-16E0C9D84B71";
// The instance mutex is this text, "_", and the directory text with every '/' made '_'.
inline constexpr const char16_t* kInstanceMutexPrefix = u"7C1D4E90-3A6F-4B28-9E05-D41B7A2C6F83";

// The name of the instance mutex for `directory`.
CKString BuildInstanceMutexName(CKString directory);

#endif  // KVSPL_KSPOOLER_AGENT_OBJECTS_H_
