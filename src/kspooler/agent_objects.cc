/*
 * Derives an agent's mutex name from its directory text, with path separators made underscores.
 */
#include "kspooler/agent_objects.h"

#include "platform/program_arguments.h"

CKString BuildInstanceMutexName(CKString directory) {
  CKString name;
  directory.Replace(PathSeparator(), u'_');
  name.Format(u"%s_%s", kInstanceMutexPrefix, directory);
  return name;
}
