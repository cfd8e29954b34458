// KalveraException: the one exception type the utility library throws on purpose (a registry
// key that cannot be had, for instance). It carries a readable text and derives from
// std::exception, so a caller that handles standard exceptions handles it too.
//
// DisplayExceptionMessage shows a caught exception to the user: a message box (message_box.h) in
// the calling thread's language (text_resource_loader.h), with right-to-left reading order where
// that language needs it. Its text holds the exception's own text ("unknown exception" when
// there is no exception object, for something that is not a std::exception), the source file,
// line and function that caught it, and the thread's execution contexts when there are any. It
// returns when the box is dismissed, and it never throws: a box that cannot be composed or shown
// is passed over.

#ifndef KVSPL_KVUTIL_KALVERA_EXCEPTION_H_
#define KVSPL_KVUTIL_KALVERA_EXCEPTION_H_

#include <exception>
#include <stdexcept>
#include <string>

#include "base/ckstring.h"

class ExecutionContextStack;
// The window a message box belongs to. The agent has none and always passes null.
class OwnerWindow;

class KalveraException : public std::runtime_error {
 public:
  explicit KalveraException(const std::string& what) : std::runtime_error(what) {}

  // The two flags are the library's and have no effect here; the agent passes false. `exception`
  // is the caught object, or null for anything that is not a std::exception. `contexts` is the
  // calling thread's UtilitiesDllPerThreadStorage::GetExecutionContextStack(). A non-empty
  // `extra_text` is shown above the details, and a non-empty `caption` replaces the usual one;
  // the agent passes both empty.
  static void DisplayExceptionMessage(bool first_flag, bool second_flag,
                                      const std::exception* exception, const CKString& source_file,
                                      int line, const CKString& function,
                                      const ExecutionContextStack& contexts,
                                      const OwnerWindow* owner, const CKString& extra_text,
                                      const CKString& caption);
};

#endif  // KVSPL_KVUTIL_KALVERA_EXCEPTION_H_
