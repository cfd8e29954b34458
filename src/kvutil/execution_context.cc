#include "kvutil/execution_context.h"

ExecutionContextStack& UtilitiesDllPerThreadStorage::GetExecutionContextStack() {
  thread_local ExecutionContextStack stack;
  return stack;
}
