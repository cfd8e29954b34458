// CIPPrintClass: raw printing to port 9100 of a network printer, the print file's bytes being the
// whole protocol.
//
// PrintJob takes the device-access lock, connects to the ticket's Destination (an IPv4 or IPv6
// literal or a host name; a name's addresses are tried in order until one connects) and streams
// the print file through the follower while the driver may still be writing it. The connection
// is non-blocking; whatever the printer sends back is read and dropped. When the data has ended
// the sending side is shut down, and the job counts as delivered only once the printer has
// closed its side in turn: then the socket is closed gracefully. Every failure on the way closes
// it with a reset, so the printer never takes a cut-off job for a complete one.
//
// The pump runs in passes. Each pass does at most one file read, send or shutdown and at most one
// receive:
//
//   toDevice    print file --ReadSpoolFile--> buffer --send--> socket; shutdown at its end
//   fromDevice  socket --recv--> buffer --> dropped; done once the printer has closed
//
// Where the system can, toDevice skips its buffer: the follower only tells how many bytes lie
// ahead in the file (NextSpoolFileChunk, up to four chunks at a time), and the system sends
// them straight from the file (platform/file_sender.h), so print data never passes through the
// agent's memory; as nothing is read, the first send comes in the pass that measured them. The
// socket buffers, the waits and the results are the same either way. Where the system refuses
// (a file system without it, or Windows), the pump reads and sends the rest of the job itself in
// chunks, without a word in the job log.
//
// A printer reached through a link whose segments are as large as the send buffer (a loopback
// address, an SSH tunnel, a local proxy) would stall on its delayed acknowledgements, one
// segment at a time. So the agent's segments carry at most half the socket buffer (TCP_MAXSEG,
// set before the connect; Ethernet's and jumbo frames' own limits are smaller or about that).
// Where the system refuses the limit, the pump offers half the buffer at a time and sends small
// segments at once (TCP_NODELAY).
//
// A pass that can do nothing (the socket takes no data and has none to give, and no file read is
// due) waits for the socket instead of spinning, so a slow printer costs almost no processor
// time. Waiting for the printer is bounded by settings that count time without progress, not
// total time (settings.h: TcpConnectTimeoutSeconds, TcpStallTimeoutSeconds,
// TcpCloseTimeoutSeconds); reaching a bound fails the delivery with a reset.
//
// The data counts as delivered (print_class.h) once the printer has acknowledged every byte: in
// the follower's pause at the end of the data, before the sending side is shut down, the pump
// asks the system (Socket::AllSentAcknowledged) every few milliseconds until the answer is yes or
// the pause is over. Where the system cannot tell (Wine), nothing is told, and a job whose agent
// ends before the printer closed is sent again.
//
// Where the printer's settings ask for it (SnmpStatus), its status is read over SNMP beside the
// delivery (printer_status_watch.h): the watch starts once the first bytes are sent and ends in
// AfterDelivery.
//
// A job the printer is to confirm (pjl_confirmation.h) is wrapped in a PJL job: the pump sends
// the header before the print file and the trailer after it, from its buffer (the print data
// still goes as it would), and feeds what the printer says to the confirmation. The sending side
// is then shut down only once the printer's word has come, the printer has closed its side or
// the confirmation's bound has passed; meanwhile the pump waits for the printer to speak, and
// the data counts as delivered, with the printer's word awaited, once the printer has
// acknowledged every byte, the trailer included. A printer that stops taking the data still
// fails the job on the stall bound.
//
// The outcome (print_class.h) counts the bytes the connection took and names the first failure:
// "name not resolved", "connect refused", "connect timed out", "reset by printer after N bytes",
// "printer stopped taking data after N bytes" (the stall bound), and so on.

#ifndef KVSPL_KSPOOLER_IP_PRINT_CLASS_H_
#define KVSPL_KSPOOLER_IP_PRINT_CLASS_H_

#include <chrono>
#include <cstdint>
#include <memory>

#include "kspooler/pjl_confirmation.h"
#include "kspooler/print_class.h"
#include "kspooler/printer_status_watch.h"
#include "platform/ip_address.h"
#include "platform/socket.h"

class CIPPrintClass : public CPrintClass {
 public:
  // The raw printing port every destination is reached on.
  static constexpr uint16_t kRawPrintPort = 9100;

  // kStatusOk when the printer took the whole print file and closed the connection in order,
  // kStatusFail otherwise: an empty Destination (nothing is attempted), a print file that cannot
  // be opened, or any failure of the pump. The lock is held for the whole call and released on
  // every path.
  int32_t PrintJob(const JobTicket* ticket, const char16_t* printFilePath,
                   DeviceLock* deviceLock) override;

  // Delivers the open print file to `address`: 0 after the orderly end, -1 after a failure. The
  // print file must have been opened with OpenSpoolFile.
  int RunSocketPump(CIPAddress& address);

  void AfterDelivery(bool delivered) override;

 protected:
  void DataEnded(std::chrono::steady_clock::time_point pauseEnd) override;

 private:
  // One run of the pump: its state and the steps of a pass (ip_print_class.cc).
  class SocketPump;

  // The pump's connection while it runs, for DataEnded; null otherwise.
  const kvspl::Socket* pumpSocket = nullptr;
  // The printer's status beside the delivery, where its settings ask for it.
  std::unique_ptr<PrinterStatusWatch> statusWatch;
  // The job's confirmation by the printer, for the delivery; null when it goes as it is.
  std::unique_ptr<PjlConfirmation> confirmation;
};

#endif  // KVSPL_KSPOOLER_IP_PRINT_CLASS_H_
