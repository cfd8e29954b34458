/*
 * Turns cupsd's arguments and environment into a CupsJob, and that job with its queue's device
 * into the fields of a ticket. ReadCupsJob indexes argv unchecked, so IsJobCall must have accepted
 * argc first.
 */
#include "cups/cups_job.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/ckstring.h"
#include "cups/environment.h"
#include "kspooler/job_options.h"
#include "kspooler/job_ticket.h"

bool IsJobCall(int argc) { return argc == 6 || argc == 7; }

CupsJob ReadCupsJob(int argc, char** argv) {
  CupsJob job;
  job.jobId = argv[1];
  job.title = argv[3];
  if (argc == 7) {
    // atoi gives 0 for text that is no number, so "0", "-2" and "abc" all become one copy.
    job.copies = std::max(1, std::atoi(argv[4]));
    job.dataFile = argv[6];
  }
  job.deviceUri = Environment("DEVICE_URI", std::strchr(argv[0], ':') ? argv[0] : "");
  job.queue = Environment("PRINTER");
  return job;
}

bool IsUsableQueueName(const std::string& queue) {
  return !queue.empty() && queue != "." && queue != ".." && queue.find('/') == std::string::npos;
}

JobTicketFields TicketFieldsFor(const CupsJob& job, const QueueDevice& device) {
  JobTicketFields fields;
  fields.PortType = device.portType;
  // The cut comes after the conversion from UTF-8, so the limit counts the converted string's
  // units, not the bytes cupsd passed.
  fields.PrinterName = CKString::FromUtf8(job.queue).str().substr(0, kTicketPrinterNameUnits);
  fields.Destination = CKString::FromUtf8(device.destination).str();
  fields.DocumentName = CKString::FromUtf8(job.title).str().substr(0, kTicketDocumentNameUnits);
  fields.JobId = static_cast<uint32_t>(std::strtoul(job.jobId.c_str(), nullptr, 10));
  fields.TrailerData = EncodeJobOptions({.confirmWithPjl = device.confirmWithPjl});
  return fields;
}
