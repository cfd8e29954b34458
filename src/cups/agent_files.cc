/*
 * Tries the files a job depends on, one after another, and returns a message for the first that
 * fails. Reading is tested by a real open, running and writing by access(). The program, registry
 * and certificate checks apply to every device; the port type then decides whether the machine key
 * or a USB node is tested too. An unknown port type skips both.
 */
#include "cups/agent_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cups/environment.h"
#include "kspooler/job_ticket.h"
#include "kspooler/port_types.h"
#include "kvcoms/machine_key.h"
#include "records/usb_utilities.h"

namespace {

constexpr const char* kDefaultRegistry = "/etc/kalvera/registry.reg";

std::string CannotUse(const std::string& what, const std::string& path, const char* verb,
                      const std::string& user, int error) {
  return what + " " + path + " cannot be " + verb + " by the user " + user + " (" +
         strerror(error) + ")";
}

// The error an open for reading meets, 0 when none: it tells what the agent's own open will
// meet. Nothing is read.
int OpenForReadingError(const std::string& path) {
  // O_NONBLOCK keeps a FIFO without a writer from hanging the check, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// False only when nothing is there; a file that cannot be examined may be there.
bool MayExist(const std::string& path) {
  struct stat info {};
  // With EACCES on a parent directory this gives true, so the caller goes on to the open and
  // reports that error.
  return stat(path.c_str(), &info) == 0 || errno != ENOENT;
}

}  // namespace

std::optional<std::string> FindUnusableAgentFile(const QueueDevice& device,
                                                 const std::string& agent_program,
                                                 const std::string& user) {
  if (access(agent_program.c_str(), X_OK) != 0) {
    // Saved first, since building the message strings may change errno.
    const int error = errno;
    return CannotUse("The agent program", agent_program, "run", user, error);
  }
  const std::string registry = Environment("KVSPL_REGISTRY", kDefaultRegistry);
  if (MayExist(registry)) {
    if (const int error = OpenForReadingError(registry)) {
      return CannotUse("The registry file", registry, "read", user, error);
    }
  }
  const std::string authorities = Environment("KVSPL_CLOUD_CA_FILE", "");
  if (!authorities.empty()) {
    // Unlike the registry, a path set here must exist: ENOENT is reported as well.
    if (const int error = OpenForReadingError(authorities)) {
      return CannotUse("The certificate file", authorities, "read", user, error);
    }
  }
  const PortType* port = FindPortType(device.portType);
  // A sealed trailer is opened with the machine key.
  if (port != nullptr && port->sealedTrailer) {
    const std::string key = kvspl::MachineKeyPath().ToFileName();
    if (const int error = OpenForReadingError(key)) {
      if (error == ENOENT) {
        return "The machine key " + key +
               " does not exist (kvspl seal-token --new-key --group GROUP makes one)";
      }
      return CannotUse("The machine key", key, "read", user, error);
    }
  }
  if (port != nullptr && port->destination == PortDestination::kUsbPort) {
    USBPrint port;
    // A port that does not connect yields no message, and the job goes ahead.
    if (port.ConnectToPort(CKString::FromUtf8(device.destination))) {
      const std::string node = port.GetInterfaceName().ToFileName();
      // ENOENT passes, as the node can vanish after ConnectToPort found it.
      if (access(node.c_str(), W_OK) != 0 && errno != ENOENT) {
        const int error = errno;
        return CannotUse("The USB printer device", node, "written", user, error);
      }
    }
  }
  return std::nullopt;
}
