// The execution context stack: names of what the calling thread is busy with, outermost first,
// shown with an unexpected exception so the user (and whoever reads the user's report) can tell
// where it happened. Each thread has its own stack, empty when the thread starts. The outermost
// ScopedExecutionContext of a thread owns its stack, so nothing of it outlives the scopes (see
// execution_context.cc for why the stack is not a thread_local object).
//
//   kvspl::ScopedExecutionContext context(u"Cloud job \"report.pdf\"");
//   ...
//   KalveraException::DisplayExceptionMessage(...,
//   UtilitiesDllPerThreadStorage::GetExecutionContextStack(), ...);

#ifndef KVSPL_KVUTIL_EXECUTION_CONTEXT_H_
#define KVSPL_KVUTIL_EXECUTION_CONTEXT_H_

#include <memory>
#include <vector>

#include "base/ckstring.h"

class ExecutionContextStack {
 public:
  void Push(const CKString& name) { names_.push_back(name); }
  // Removes the innermost name; nothing on an empty stack.
  void Pop() {
    if (!names_.empty()) names_.pop_back();
  }
  bool IsEmpty() const { return names_.empty(); }
  // Outermost first.
  const std::vector<CKString>& GetNames() const { return names_; }

 private:
  std::vector<CKString> names_;
};

class UtilitiesDllPerThreadStorage {
 public:
  // The calling thread's own stack: that of its open scopes, or an empty one.
  static const ExecutionContextStack& GetExecutionContextStack();
};

namespace kvspl {

// Pushes `name` on the calling thread's stack for the life of this object.
class ScopedExecutionContext {
 public:
  explicit ScopedExecutionContext(const CKString& name);
  ~ScopedExecutionContext();
  ScopedExecutionContext(const ScopedExecutionContext&) = delete;
  ScopedExecutionContext& operator=(const ScopedExecutionContext&) = delete;

 private:
  std::unique_ptr<ExecutionContextStack> owned_;  // the thread's stack, held by its outermost scope
};

}  // namespace kvspl

#endif  // KVSPL_KVUTIL_EXECUTION_CONTEXT_H_
