/*
 * Reads a job's wrapping out of the bytes a test printer has received and plays the printer's
 * reply to it. The parsing functions search the whole text each time and keep no state, so they
 * can be asked again as more arrives. The end marker is built from the name in the JOB command, so
 * an EOJ for another name does not count. PjlAnswers adds the one piece of state, a flag that the
 * answer was given.
 */
#include "support/pjl_printer.h"

#include <memory>

namespace kvspl::test {

namespace {

constexpr std::string_view kJobCommand = "@PJL JOB NAME = \"";
constexpr std::string_view kExit = "\x1b%-12345X";

std::string EndOfJob(const std::string& name) {
  return std::string(kExit) + "@PJL EOJ NAME = \"" + name + "\"\r\n" + std::string(kExit);
}

}  // namespace

std::optional<std::string> PjlJobName(const std::string& received) {
  const size_t at = received.find(kJobCommand);
  if (at == std::string::npos) return std::nullopt;
  const size_t start = at + kJobCommand.size();
  const size_t end = received.find('"', start);
  // Without its closing quote the name may still be arriving, so no part of it is handed out.
  if (end == std::string::npos) return std::nullopt;
  return received.substr(start, end - start);
}

bool PjlJobEnded(const std::string& received) {
  const auto name = PjlJobName(received);
  return name && received.find(EndOfJob(*name)) != std::string::npos;
}

std::optional<std::string> PjlPrintData(const std::string& received) {
  const auto name = PjlJobName(received);
  if (!name) return std::nullopt;
  const size_t job = received.find(kJobCommand);
  const size_t start = received.find("\r\n", job);
  // The last end marker counts, so print data that holds the same bytes is not cut short.
  const size_t end = received.rfind(EndOfJob(*name));
  // With no line end after the JOB command, the first one found is the EOJ's own, so `end` lies
  // before `start`; the length would wrap below zero.
  if (start == std::string::npos || end == std::string::npos || end < start + 2) {
    return std::nullopt;
  }
  return received.substr(start + 2, end - start - 2);
}

std::string PjlJobStatus(const std::string& event, const std::string& name,
                         const std::string& fields) {
  return "@PJL USTATUS JOB\r\n" + event + "\r\nNAME=\"" + name + "\"\r\n" + fields + "\f";
}

std::function<PjlReply(const std::string& received)> PjlAnswers(PjlPrinter printer) {
  // Copies of the returned function share this flag, so they answer once between them.
  auto answered = std::make_shared<bool>(false);
  return [printer, answered](const std::string& received) {
    PjlReply reply;
    if (*answered || !PjlJobEnded(received)) return reply;
    *answered = true;
    const std::string name = *PjlJobName(received);
    switch (printer) {
      case PjlPrinter::kConfirms:
        reply.bytes =
            "@PJL ECHO " + name + "\r\n\f" + PjlJobStatus("START", name) +
            PjlJobStatus("END", name, "PAGES=" + std::to_string(kPjlPages) + "\r\nRESULT=OK\r\n");
        break;
      case PjlPrinter::kCancels:
        reply.bytes = PjlJobStatus("START", name) +
                      PjlJobStatus("CANCELED", name, "RESULT=USER_CANCELED\r\n") +
                      PjlJobStatus("END", name, "PAGES=0\r\nRESULT=USER_CANCELED\r\n");
        break;
      case PjlPrinter::kSilent:
        break;
      case PjlPrinter::kClosesAfterData:
        reply.close = true;
        break;
      case PjlPrinter::kFloods: {
        // Lines without end and binary noise, more than the agent reads for its word.
        std::string junk;
        // 4096 runs of 300 bytes make 1,228,800; the values run from 1 to 251, never zero.
        for (int i = 0; i < 4096; ++i) junk += std::string(300, static_cast<char>(i % 251 + 1));
        reply.bytes = junk + PjlJobStatus("END", name, "PAGES=9\r\n");
        break;
      }
      case PjlPrinter::kAnswersAnotherName:
        reply.bytes = PjlJobStatus("START", "KVSPL-SOMEONE-ELSE") +
                      PjlJobStatus("END", "KVSPL-SOMEONE-ELSE", "PAGES=9\r\nRESULT=OK\r\n") +
                      PjlJobStatus("END", "x" + name, "PAGES=9\r\n");
        break;
    }
    return reply;
  };
}

TestPrinter::Options PjlNetworkPrinter(PjlPrinter printer) {
  TestPrinter::Options options;
  options.answer = [answers = PjlAnswers(printer)](const std::string& received) {
    const PjlReply reply = answers(received);
    return TestPrinter::Options::Answer{reply.bytes, reply.close};
  };
  return options;
}

}  // namespace kvspl::test
