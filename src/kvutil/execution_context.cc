#include "kvutil/execution_context.h"

#include <type_traits>

namespace {

// The stack of the calling thread's outermost open scope, null while none is open. A plain
// pointer on purpose: the Windows build keeps thread_local objects in storage that the thread's
// end frees before it runs their destructors, so a thread_local with a destructor would be
// destroyed in freed memory, which by then may belong to another thread.
thread_local ExecutionContextStack* current = nullptr;
static_assert(std::is_trivially_destructible_v<decltype(current)>);

const ExecutionContextStack kNoContext;

}  // namespace

const ExecutionContextStack& UtilitiesDllPerThreadStorage::GetExecutionContextStack() {
  return current != nullptr ? *current : kNoContext;
}

namespace kvspl {

ScopedExecutionContext::ScopedExecutionContext(const CKString& name) {
  if (current == nullptr) {
    owned_ = std::make_unique<ExecutionContextStack>();
    current = owned_.get();
  }
  current->Push(name);
}

ScopedExecutionContext::~ScopedExecutionContext() {
  current->Pop();
  if (owned_) current = nullptr;
}

}  // namespace kvspl
