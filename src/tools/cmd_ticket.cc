// kvspl ticket FILE: reads a job ticket as the agent reads it and shows its fields and the read
// result. The trailer is the cloud user's sealed token, so only its length is shown, and for a
// raw or USB ticket the job options it carries (kspooler/job_options.h).

#include <cstdio>
#include <iostream>
#include <string>

#include "base/ckstring.h"
#include "kspooler/job_options.h"
#include "kspooler/job_ticket.h"
#include "kspooler/port_types.h"
#include "tools/commands.h"

namespace kvspl::tools {
namespace {

std::string PortTypeText(uint32_t port_type) {
  const PortType* port = FindPortType(port_type);
  return port != nullptr ? " (" + std::string(port->label) + ")" : " (no transport)";
}

// The text in double quotes, with quotes, backslashes and control characters escaped, so that a
// ticket's text can neither break the output's lines nor drive the terminal.
std::string Quoted(const CKString& text) {
  CKString escaped;
  for (const char16_t unit : text.view()) {
    if (unit == u'"' || unit == u'\\') {
      escaped += u'\\';
      escaped += unit;
    } else if (unit < 0x20 || (unit >= 0x7f && unit < 0xa0)) {
      CKString code;
      code.Format(u"\\u%04x", static_cast<unsigned>(unit));
      escaped += code;
    } else {
      escaped += unit;
    }
  }
  return "\"" + escaped.ToUtf8() + "\"";
}

int ShowTicket(const std::string& path) {
  CJobTicketFile file;
  const int result = file.Read(CKString::FromFileName(path));
  std::cout << "File: " << path << "\n"
            << "Result: " << result << " (" << CJobTicketFile::ReadResultText(result) << ")\n";
  if (result == CJobTicketFile::kCannotOpen) return result;

  // After a failed read the record is what the agent works with: zeros, no transport.
  const JobTicket& t = *file.GetJobTicket();
  std::cout << "RecordKind: " << t.RecordKind << "\n"
            << "Reserved1: " << t.Reserved1 << "\n"
            << "SendEndOfJobByte: " << t.SendEndOfJobByte << "\n"
            << "Version: " << t.VersionMajor << "." << t.VersionMinor << "\n"
            << "Reserved2: " << t.Reserved2 << "\n"
            << "PortType: " << t.PortType << PortTypeText(t.PortType) << "\n"
            << "PrinterName: " << Quoted(TicketPrinterName(t)) << "\n"
            << "Destination: " << Quoted(TicketDestination(t)) << "\n"
            << "DocumentName: " << Quoted(TicketDocumentName(t)) << "\n"
            << "JobId: " << t.JobId << "\n"
            << "TrailerLength: " << t.TrailerLength << "\n";
  if (ReadJobOptions(t).confirmWithPjl) std::cout << "Options: confirm=pjl\n";
  return result;
}

}  // namespace

void AddTicketCommand(CLI::App& app, int& exit_code) {
  auto path = std::make_shared<std::string>();
  CLI::App* cmd =
      app.add_subcommand("ticket", "Show a job ticket's fields as the agent reads them");
  cmd->footer(
      "The exit status is the read result: 0 read, 1 read failure, 2 unrecognised header, "
      "3 cannot open. The trailer is shown only by its length.");
  cmd->add_option("file", *path, "The ticket file (.TKT)")->required();
  cmd->callback([path, &exit_code] { exit_code = ShowTicket(*path); });
}

}  // namespace kvspl::tools
