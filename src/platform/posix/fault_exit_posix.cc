#include "platform/fault_exit.h"

// The default action of the fault signals already ends the process with a status a parent can
// tell from a normal end.
void InstallFaultExit() {}
