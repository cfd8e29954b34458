/*
 * Sets up the fault exit before the stop request handlers.
 */
#include "kspooler/agent_start.h"

#include "platform/fault_exit.h"
#include "platform/stop_request.h"

void PrepareAgentProcess() {
  InstallFaultExit();
  InstallStopRequestHandlers();
}
