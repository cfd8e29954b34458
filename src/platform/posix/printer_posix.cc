// Printer and PrintJob on CUPS. One short-lived connection per lookup: libcups keeps its default
// connection and settings per thread, and a connection of our own per call needs no locking when
// many job threads ask at once.

#include <cups/cups.h>
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "platform/posix/sigpipe_blocked.h"
#include "platform/printer.h"

namespace {

// A machine without a scheduler refuses the connection at once; these bound the cost of one
// that accepts slowly or stops answering.
constexpr int kConnectTimeoutMilliseconds = 500;
constexpr double kReplyTimeoutSeconds = 2.0;

// The agent has nobody to ask for a password: a scheduler that wants one gives no record.
const char* NoPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

// True when `printer_uri` (".../printers/NAME" or ".../classes/NAME") names `queue`; CUPS queue
// names compare without letter case.
bool NamesQueue(const char* printer_uri, const std::string& queue) {
  char scheme[32], userpass[256], host[256], resource[1024];
  int port = 0;
  if (printer_uri == nullptr ||
      httpSeparateURI(HTTP_URI_CODING_ALL, printer_uri, scheme, sizeof(scheme), userpass,
                      sizeof(userpass), host, sizeof(host), &port, resource,
                      sizeof(resource)) < HTTP_URI_STATUS_OK) {
    return false;
  }
  const char* name = strrchr(resource, '/');
  return name != nullptr && strcasecmp(name + 1, queue.c_str()) == 0;
}

}  // namespace

std::optional<JobInfo1> PrintJob::LookUp(const CKString& printer_name, uint32_t job_id) {
  const std::string queue = printer_name.ToUtf8();
  if (queue.empty() || job_id == 0 || job_id > INT32_MAX) return std::nullopt;

  // libcups writes to its socket without MSG_NOSIGNAL: a scheduler that goes away in the middle
  // of a request must not end the agent.
  const kvspl::posix::SigpipeBlocked no_sigpipe;
  cupsSetPasswordCB2(NoPassword, nullptr);
  // Forget this thread's remembered server so that CUPS_SERVER (and client.conf) are read as
  // they are now, as the registry is read afresh at every read.
  cupsSetServer(nullptr);

  std::unique_ptr<http_t, HttpClose> http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC,
                                                       cupsEncryption(), 1,
                                                       kConnectTimeoutMilliseconds, nullptr));
  if (!http) return std::nullopt;
  httpSetTimeout(http.get(), kReplyTimeoutSeconds, nullptr, nullptr);

  // Asked by job URI; the job's queue is compared afterwards, since the scheduler finds a job by
  // its id alone.
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  char job_uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, job_uri, sizeof(job_uri), "ipp", nullptr, "localhost", 0,
                   "/jobs/%u", job_id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, job_uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  static const char* const kAttributes[] = {"job-state", "job-printer-uri"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);

  const std::unique_ptr<ipp_t, IppDelete> response(cupsDoRequest(http.get(), request, "/"));
  if (!response || ippGetStatusCode(response.get()) >= IPP_STATUS_REDIRECTION_OTHER_SITE) {
    return std::nullopt;
  }
  ipp_attribute_t* state = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
  ipp_attribute_t* printer = ippFindAttribute(response.get(), "job-printer-uri", IPP_TAG_URI);
  if (state == nullptr || printer == nullptr ||
      !NamesQueue(ippGetString(printer, 0, nullptr), queue)) {
    return std::nullopt;
  }

  JobInfo1 info;
  info.JobId = job_id;
  info.Status = ippGetInteger(state, 0) == IPP_JSTATE_HELD ? kJobStatusPaused : 0;
  return info;
}
