#include "kspooler/ip_print_class.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "kspooler/print_status.h"
#include "kspooler/settings_key.h"
#include "platform/file_sender.h"
#include "platform/socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Both directions move in chunks of this size, and the socket's own buffers are this large.
constexpr int kChunkSize = 16384;
constexpr int kSocketBufferSize = 16384;
// What the system is offered at once when it sends straight from the file: four chunks. It
// takes no more than its send buffer has room for, as with a copied chunk, but offered a
// chunk at a time it spends two to three times the processor time on the same bytes
// (docs/performance.md), and there is no buffer of ours that a chunk must fit.
constexpr int kFileChunkSize = 4 * kChunkSize;
// The largest segment the agent sends: two fit in the send buffer it asks for, before the system
// adds room of its own. On Ethernet (1448 bytes) and jumbo frames (about 9 KiB) the link's own
// limit is smaller or about the same, so nothing changes there. On a loopback address, an SSH
// tunnel or a local proxy the link allows 64 KiB: one such segment would fill the send buffer
// alone, and each would wait for the printer's delayed acknowledgement (256 MiB took minutes).
constexpr int kLargestSegment = kSocketBufferSize / 2;

// Whether one segment of this connection is at least half as large as its send buffer: a printer
// on a loopback address, behind an SSH tunnel or a local proxy, where the system refused to limit
// the segments (kLargestSegment). False where the system cannot tell.
bool SegmentsFillTheSendBuffer(const kvspl::Socket& socket) {
  const int room = socket.SendBufferRoom();
  const int segment = socket.SegmentSize();
  return room > 0 && segment > 0 && 2 * segment >= room;
}

// How much of the file the system is offered at once on this connection. Four chunks go out as
// many full segments on Ethernet. Where segments fill the send buffer, an offer that large
// becomes one segment that fills the buffer alone; the receiver holds back its acknowledgement of
// a lone segment (some 40 ms), and the next offer waits for it, every time. Offering half the
// buffer lets two segments be in flight, which the receiver acknowledges at once.
int FileOfferSize(const kvspl::Socket& socket) {
  if (!SegmentsFillTheSendBuffer(socket)) return kFileChunkSize;
  return std::clamp(socket.SendBufferRoom() / 2, 1, kFileChunkSize);
}

// How often the pause at the end of the data asks whether the printer has acknowledged it all.
constexpr auto kAcknowledgementPoll = milliseconds(5);
// The longest single wait for the socket. The half-closed pump learns that the printer still
// takes data only by asking again, and this is how often it asks.
constexpr auto kLongestWait = milliseconds(1000);

// One direction of the connection. While toDevice sends straight from the print file, its
// count is what is left of the stretch measured at the file's offset (up to the offer size),
// and the buffer stays unused.
struct SocketChannel {
  bool eof = false;   // the source is exhausted
  bool done = false;  // the direction is finished
  std::array<unsigned char, kChunkSize> buffer;
  size_t next = 0;  // index of the first byte not yet handed on
  int count = 0;    // bytes not yet handed on
};

// How long the pump waits for the printer without progress; zero: without limit.
struct PumpBounds {
  milliseconds connect{0};
  milliseconds stall{0};
  milliseconds close{0};
};

PumpBounds ReadPumpBounds() {
  const SettingsKey settings;
  const auto bound = [&](const AgentSetting& setting) {
    const int32_t seconds = settings.Long(setting);
    return seconds > 0 ? milliseconds(std::chrono::seconds(seconds)) : milliseconds(0);
  };
  return {bound(kTcpConnectTimeoutSeconds), bound(kTcpStallTimeoutSeconds),
          bound(kTcpCloseTimeoutSeconds)};
}

std::string ConnectFailureCause(kvspl::Socket::Failure failure) {
  switch (failure) {
    case kvspl::Socket::Failure::kRefused:
      return "connect refused";
    case kvspl::Socket::Failure::kTimedOut:
      return "connect timed out";
    case kvspl::Socket::Failure::kUnreachable:
      return "host unreachable";
    default:
      return "connect failed";
  }
}

// A failure of the connection once data flows: the printer's reset is told as such.
std::string ConnectionFailureCause(kvspl::Socket::Failure failure, const char* what,
                                   uint64_t bytes) {
  const std::string after = " after " + std::to_string(bytes) + " bytes";
  if (failure == kvspl::Socket::Failure::kReset) return "reset by printer" + after;
  return std::string(what) + " failed" + after;
}

// Connects `socket` to the first of the name's addresses that takes the connection, and sets it
// up for the pump (non-blocking, a close resets the connection). The cause of the failure, or
// nothing.
std::optional<std::string> Connect(kvspl::Socket& socket, CIPAddress& address, milliseconds bound) {
  bool connected = false;
  for (bool more = address.HasAddress(); more && !connected; more = address.NextCandidate()) {
    connected = socket.Create(address.GetAddresFamily());
    // A system that refuses the limit still delivers; the pump adapts to its segments (below).
    if (connected) socket.LimitSegmentSize(kLargestSegment);
    connected =
        connected && socket.Connect(address.GetSockAddr(), address.GetSizeOfSockAddr(), bound);
    if (!connected) socket.Close();
  }
  if (!connected) {
    return address.HasAddress() ? ConnectFailureCause(socket.LastFailure()) : "name not resolved";
  }
  if (!socket.SetSendBufferSize(kSocketBufferSize) ||
      !socket.SetReceiveBufferSize(kSocketBufferSize) || !socket.SetLinger(true, 0)) {
    return "connection set-up failed";
  }
  // Where the system refused to limit the segments and they fill the send buffer, every segment
  // is smaller than the largest the connection allows, and the system holds each one back until
  // the printer has acknowledged the one before, which the printer delays. Sent at once, the two
  // segments the buffer holds are acknowledged at once. On Ethernet the system's own coalescing
  // stays.
  if (SegmentsFillTheSendBuffer(socket)) socket.SetNoDelay(true);
  socket.SetNonBlocking(true);
  return std::nullopt;
}

}  // namespace

int32_t CIPPrintClass::PrintJob(const JobTicket* ticket, const char16_t* printFilePath,
                                DeviceLock* deviceLock) {
  int32_t status = kStatusFail;
  const DeviceLockHold hold(deviceLock);
  const CKString destination = ticket != nullptr ? TicketDestination(*ticket) : CKString();
  if (destination.IsEmpty()) {
    NoteFailure("no destination");
  } else {
    CIPAddress address(destination, false);
    address.SetPortW(kRawPrintPort);
    confirmation = PjlConfirmation::ForTicket(*ticket);
    if (OpenSpoolFile(printFilePath) < 0) {
      NoteFailure("print file could not be opened");
    } else {
      statusWatch = std::make_unique<PrinterStatusWatch>(
          *ticket, PrinterStatusWatch::TicketNameOf(spoolFilePath.text()));
      if (RunSocketPump(address) >= 0) status = kStatusOk;
    }
    // Last: the printer's own page count wins over any other.
    if (confirmation) confirmation->Conclude(outcome);
  }
  CloseSpoolFile();
  return status;
}

// One run of the pump over a connected socket: both directions' state between passes and the
// steps of a pass. A step returns the cause of a failure, or nothing while the pump goes on;
// RunSocketPump resets the connection after a failure.
class CIPPrintClass::SocketPump {
 public:
  SocketPump(CIPPrintClass& job, kvspl::Socket& socket, const PumpBounds& bounds)
      : job(job),
        socket(socket),
        bounds(bounds),
        confirmation(job.confirmation.get()),
        fileSender(socket),
        fileOfferSize(FileOfferSize(socket)) {
    if (confirmation) QueueFrame(confirmation->header());
  }

  // Passes until both directions are done: nothing after the orderly end, the cause of the
  // failure otherwise.
  std::optional<std::string> Run() {
    for (;;) {
      const Plan plan = Decide();
      if (plan.finished) return std::nullopt;
      if (auto failed = SendingSide(plan.readNeeded)) return failed;
      if (auto failed = ReceivingSide(plan.receiveNeeded)) return failed;
      if (auto failed = Pace()) return failed;
    }
  }

 private:
  // What a pass does, decided at its start from both directions' state.
  struct Plan {
    bool finished = false;  // both directions are done: the pump ends
    bool readNeeded = false;
    bool receiveNeeded = false;
  };

  Plan Decide() const {
    Plan plan;
    if (toDevice.done) {
      if (fromDevice.done) {
        plan.finished = true;
        return plan;
      }
    } else {
      plan.readNeeded = toDevice.count == 0 && !toDevice.eof;
    }
    if (!fromDevice.done) plan.receiveNeeded = fromDevice.count == 0 && !fromDevice.eof;
    return plan;
  }

  // At most one file read, send or shutdown.
  std::optional<std::string> SendingSide(bool readNeeded) {
    sendBlocked = false;
    if (toDevice.done) return std::nullopt;
    if (readNeeded) {
      if (auto failed = ReadChunk()) return failed;
    }
    // A chunk read into the buffer goes out from the next pass on. One that stays in the file
    // goes out in the pass that measured it: its measuring is no read, and a pass of its own
    // would only add a receive that finds nothing.
    if (toDevice.count > 0 && (!readNeeded || sendFromFile)) return SendChunk();
    if (!readNeeded && !AwaitingPrinter()) return ShutdownSending();
    return std::nullopt;
  }

  // PJL framing goes out from toDevice's buffer, however the print data goes.
  void QueueFrame(const std::string& bytes) {
    std::copy(bytes.begin(), bytes.end(), toDevice.buffer.begin());
    toDevice.next = 0;
    toDevice.count = static_cast<int>(bytes.size());
    frameInBuffer = true;
  }

  // Whether the end of the data waits for the printer's word on the job: the connection stays
  // whole until it comes, the printer closes or the bound passes.
  bool AwaitingPrinter() {
    awaiting = confirmation != nullptr && !confirmation->Settled() && !fromDevice.eof &&
               !confirmationBoundPassed;
    if (awaiting && awaitingSince == Clock::time_point()) awaitingSince = Clock::now();
    return awaiting;
  }

  std::optional<std::string> ReadChunk() {
    toDevice.next = 0;
    toDevice.count = sendFromFile ? job.NextSpoolFileChunk(fileOfferSize)
                                  : job.ReadSpoolFile(toDevice.buffer.data(), kChunkSize);
    if (toDevice.count < 0) {
      job.NoteReadFailure();
      return std::string();
    }
    if (toDevice.count == 0) {
      toDevice.eof = true;
      // The trailer goes out once the data has ended; the end of the file then stays seen.
      if (confirmation) QueueFrame(confirmation->trailer());
    }
    lastProgress = Clock::now();
    return std::nullopt;
  }

  std::optional<std::string> SendChunk() {
    const bool fromFile = sendFromFile && !frameInBuffer;
    const int sent = fromFile ? fileSender.Send(job.fileDescriptor, toDevice.count)
                              : socket.Send(toDevice.buffer.data() + toDevice.next, toDevice.count);
    if (sent >= 0 && frameInBuffer) {
      toDevice.next += sent;
      toDevice.count -= sent;
      frameSent += static_cast<uint64_t>(sent);
      if (toDevice.count == 0) frameInBuffer = false;
      if (sent > 0) lastProgress = Clock::now();
    } else if (sent == kvspl::FileSender::kRefused) {
      // Nothing went out and the offset stands: the next pass reads this chunk instead.
      sendFromFile = false;
      toDevice.count = 0;
    } else if (sent >= 0) {
      toDevice.next += sent;
      toDevice.count -= sent;
      job.NoteSent(static_cast<uint64_t>(sent));
      if (sent > 0) {
        lastProgress = Clock::now();
        // The printer's status is read beside the job, once its first bytes are on their way.
        if (job.statusWatch) job.statusWatch->Start();
      }
      // The file holds less than it did when the chunk was measured (the driver cut it
      // short); the follower tells what comes next.
      if (sent == 0 && fromFile) toDevice.count = 0;
    } else if (sent == kvspl::Socket::kWouldBlock) {
      sendBlocked = true;
    } else {
      return ConnectionFailureCause(socket.LastFailure(), "send", job.outcome.bytesSent);
    }
    return std::nullopt;
  }

  std::optional<std::string> ShutdownSending() {
    if (!socket.ShutdownSend()) {
      return "end of data could not be sent after " + std::to_string(job.outcome.bytesSent) +
             " bytes";
    }
    toDevice.done = true;
    lastProgress = Clock::now();
    return std::nullopt;
  }

  // At most one receive: whatever the printer says is read and dropped.
  std::optional<std::string> ReceivingSide(bool receiveNeeded) {
    receiveBlocked = false;
    if (receiveNeeded) {
      fromDevice.next = 0;
      const int received = socket.Receive(fromDevice.buffer.data(), kChunkSize);
      if (received == kvspl::Socket::kFailed) {
        return ConnectionFailureCause(socket.LastFailure(), "receive", job.outcome.bytesSent);
      }
      if (received == 0) fromDevice.eof = true;
      receiveBlocked = received == kvspl::Socket::kWouldBlock;
      fromDevice.count = receiveBlocked ? 0 : received;
      if (confirmation && fromDevice.count > 0) {
        confirmation->Feed(std::string_view(reinterpret_cast<const char*>(fromDevice.buffer.data()),
                                            static_cast<size_t>(fromDevice.count)));
      }
    } else if (fromDevice.count > 0) {
      fromDevice.next += fromDevice.count;
      fromDevice.count = 0;
    } else {
      fromDevice.done = true;
    }
    return std::nullopt;
  }

  // Go straight on when the next pass has something to do; otherwise wait until the socket can
  // take or give data, within the bound on waiting for the printer.
  std::optional<std::string> Pace() {
    if (awaiting) return PaceWhileAwaiting();
    const bool sendIdle = toDevice.done || sendBlocked;
    const bool receiveIdle = fromDevice.done || receiveBlocked;
    if (!sendIdle || !receiveIdle || (toDevice.done && fromDevice.done)) return std::nullopt;

    const auto now = Clock::now();
    if (toDevice.done) {
      const int64_t queued = socket.UnacknowledgedBytes();
      if (queued >= 0 && unacknowledged >= 0 && queued < unacknowledged) lastProgress = now;
      unacknowledged = queued;
    }
    const milliseconds bound = toDevice.done ? bounds.close : bounds.stall;
    milliseconds wait = kLongestWait;
    if (bound.count() > 0) {
      const auto left = std::chrono::ceil<milliseconds>(lastProgress + bound - now);
      if (left.count() <= 0) {
        const std::string after = " after " + std::to_string(job.outcome.bytesSent) + " bytes";
        return toDevice.done ? "printer neither took the rest nor closed the connection" + after
                             : "printer stopped taking data" + after;
      }
      wait = std::min(wait, left);
    }
    socket.WaitUntilReady(sendBlocked, receiveBlocked, wait);
    return std::nullopt;
  }

  // While the printer's word is awaited: the data counts as delivered once the printer has
  // acknowledged all of it; a printer that stops acknowledging fails on the stall bound; the
  // wait ends on the confirmation's bound. The pump waits for the printer to speak, and goes
  // straight on while it does.
  std::optional<std::string> PaceWhileAwaiting() {
    const auto now = Clock::now();
    const int64_t queued = socket.UnacknowledgedBytes();
    if (queued == 0 || (queued > 0 && unacknowledged >= 0 && queued < unacknowledged)) {
      lastProgress = now;
    }
    unacknowledged = queued;
    if (!job.outcome.awaitingPrinter &&
        socket.AllSentAcknowledged(job.outcome.bytesSent + frameSent) ==
            kvspl::Socket::Acknowledged::kAll) {
      job.outcome.awaitingPrinter = true;
      job.NoteDataDelivered();
    }
    milliseconds wait = kLongestWait;
    if (bounds.stall.count() > 0 && queued > 0) {
      const auto left = std::chrono::ceil<milliseconds>(lastProgress + bounds.stall - now);
      if (left.count() <= 0) {
        return "printer stopped taking data after " + std::to_string(job.outcome.bytesSent) +
               " bytes";
      }
      wait = std::min(wait, left);
    }
    if (confirmation->bound().count() > 0) {
      const auto left =
          std::chrono::ceil<milliseconds>(awaitingSince + confirmation->bound() - now);
      if (left.count() <= 0) {
        confirmationBoundPassed = true;
        return std::nullopt;
      }
      wait = std::min(wait, left);
    }
    if (receiveBlocked) socket.WaitUntilReady(false, true, wait);
    return std::nullopt;
  }

  CIPPrintClass& job;
  kvspl::Socket& socket;
  const PumpBounds bounds;
  // The job's confirmation by the printer; null when the job goes as it is.
  PjlConfirmation* const confirmation;
  // toDevice's buffer holds PJL framing, which is no print data; how much of it went out.
  bool frameInBuffer = false;
  uint64_t frameSent = 0;
  // The end of the data waits for the printer's word (AwaitingPrinter), since when, and whether
  // the confirmation's bound has passed.
  bool awaiting = false;
  Clock::time_point awaitingSince;
  bool confirmationBoundPassed = false;
  SocketChannel toDevice;
  SocketChannel fromDevice;
  // The print data goes from the file to the socket inside the system. Where the system refuses,
  // the rest of the job is read into toDevice's buffer and sent from there.
  kvspl::FileSender fileSender;
  const int fileOfferSize;
  bool sendFromFile = true;
  // The last time the printer showed that it is alive: it took data, or, once the sending side
  // is shut down, acknowledged data still on its way. Time spent waiting for the driver counts as
  // progress: the printer is not what held things up.
  Clock::time_point lastProgress = Clock::now();
  int64_t unacknowledged = -1;
  // The socket could not take, or had nothing to give, in this pass.
  bool sendBlocked = false;
  bool receiveBlocked = false;
};

int CIPPrintClass::RunSocketPump(CIPAddress& address) {
  const PumpBounds bounds = ReadPumpBounds();
  kvspl::Socket socket;
  pumpSocket = &socket;
  const struct Forget {
    const kvspl::Socket*& socket;
    ~Forget() { socket = nullptr; }
  } forget{pumpSocket};

  // Once the linger option is {on, 0}, this close resets the connection.
  const auto failure_exit = [this, &socket](std::string cause) {
    NoteFailure(std::move(cause));
    if (socket.IsOpen()) {
      socket.SetNonBlocking(false);
      socket.Close();
    }
    return -1;
  };

  if (auto failed = Connect(socket, address, bounds.connect)) return failure_exit(*failed);
  if (auto failed = SocketPump(*this, socket, bounds).Run()) return failure_exit(*failed);

  // Orderly end: the printer has the whole file and has closed its side.
  socket.SetNonBlocking(false);
  socket.SetLinger(false, 0);
  if (!socket.Close()) {
    NoteFailure("connection could not be closed");
    return -1;
  }
  return 0;
}

void CIPPrintClass::AfterDelivery(bool delivered) {
  if (!statusWatch) return;
  statusWatch->Finish(delivered, outcome);
  statusWatch.reset();
}

void CIPPrintClass::DataEnded(std::chrono::steady_clock::time_point pauseEnd) {
  // A confirmed job's trailer is still to come; the pump tells once the printer has it.
  if (pumpSocket == nullptr || confirmation) return;
  // The follower is asked for more only once the last chunk is in the socket, so every byte of
  // the job has been handed to it by now.
  for (;;) {
    switch (pumpSocket->AllSentAcknowledged(outcome.bytesSent)) {
      case kvspl::Socket::Acknowledged::kAll:
        NoteDataDelivered();
        return;
      case kvspl::Socket::Acknowledged::kUnknown:
        return;
      case kvspl::Socket::Acknowledged::kNotAll:
        break;
    }
    if (Clock::now() + kAcknowledgementPoll > pauseEnd) return;
    std::this_thread::sleep_for(kAcknowledgementPoll);
  }
}
