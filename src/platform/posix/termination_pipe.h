// The self-pipe behind StopRequested (stop_request.h): the signal handler writes one
// byte and never reads, so once a termination signal has arrived the read end stays readable and
// every later poll on it returns at once. The directory watch polls it beside its inotify
// descriptor.

#ifndef KVSPL_PLATFORM_POSIX_TERMINATION_PIPE_H_
#define KVSPL_PLATFORM_POSIX_TERMINATION_PIPE_H_

namespace kvspl::posix {

// The read end, or -1 when InstallStopRequestHandlers has not run.
int TerminationPipeReadFd();

}  // namespace kvspl::posix

#endif  // KVSPL_PLATFORM_POSIX_TERMINATION_PIPE_H_
