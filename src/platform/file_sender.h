// FileSender: print data handed from a spool file to a printer connection inside the system,
// without passing through the program's own buffers (sendfile(2) on Linux).
//
// One object serves one delivery on one thread. Send behaves as Socket::Send does on the same
// socket (partial counts, would-block, failures with their LastFailure), except that the bytes
// come from the file at its current offset, and the offset moves on by the count sent, exactly
// as if they had been read.
//
// Some systems or file systems cannot send from a file, and some programs are built for a system
// where it does not pay. Send then answers kRefused with nothing sent and the offset unchanged,
// and the caller reads the bytes and sends them itself. Any failure that is not the
// connection's own is answered the same way, so the caller's read or send meets it again and
// reports it as it always has.
//
// SIGPIPE never reaches the process from here: on Linux, while a FileSender lives, the signal is
// held off its thread, and one raised meanwhile is taken off before the object goes.

#ifndef KVSPL_PLATFORM_FILE_SENDER_H_
#define KVSPL_PLATFORM_FILE_SENDER_H_

#include <memory>

#include "platform/socket.h"
#include "platform/spool_file.h"

namespace kvspl {

class FileSender {
 public:
  // Send's answer when the system does not send from this file.
  static constexpr int kRefused = -3;

  explicit FileSender(Socket& socket);
  ~FileSender();
  FileSender(const FileSender&) = delete;
  FileSender& operator=(const FileSender&) = delete;

  // Sends up to `size` bytes of `file` from its current offset: the count the system took (0
  // when the file holds no byte there, or for size 0), Socket::kWouldBlock, Socket::kFailed (the
  // socket's LastFailure tells why), or kRefused.
  int Send(SpoolFile& file, int size);

  // For tests: while set, every Send answers kRefused, as on a system that cannot send from a
  // file, and is counted.
  static void RefuseForTesting(bool refuse);
  static int RefusalsForTesting();

 private:
  struct SystemState;

  Socket& socket_;
  std::unique_ptr<SystemState> state_;
};

}  // namespace kvspl

#endif  // KVSPL_PLATFORM_FILE_SENDER_H_
