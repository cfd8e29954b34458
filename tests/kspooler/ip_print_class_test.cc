#include "kspooler/ip_print_class.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kspooler/print_status.h"
#include "kvutil/device_lock.h"
#include "platform/file_sender.h"
#include "platform/posix/unique_fd.h"
#include "support/temp_dir.h"
#include "support/test_printer.h"
#include "support/writer_process.h"

namespace kvspl::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Ending = TestPrinter::Ending;

constexpr auto kDeadline = seconds(60);
// How long a test gives a delivery that must not end to show that it does not. A correct
// transport never ends there, so a busy machine can only make the check weaker, never fail it.
constexpr auto kStandStill = milliseconds(500);

// Bytes that show an offset error or a repeated chunk: no 16 KiB stretch repeats.
std::string PrintData(size_t size) { return RandomBytes(size, static_cast<uint32_t>(size)); }

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What one delivery came to.
struct Outcome {
  int32_t status = 0;
  double seconds = 0;        // from the call to its return
  double cpu_seconds = 0;    // processor time of the delivering thread
  DeliveryOutcome delivery;  // what the transport reported for the job log
};

// A job for the raw TCP transport: its ticket names `destination`; its print file lives in a
// temporary directory.
class Job {
 public:
  explicit Job(const std::string& destination) : print_file_(dir_ / "JOB.PRN") {
    JobTicket* ticket = tickets_.GetJobTicket();
    ticket->PortType = kPortTypeRawTcp;
    CopyBounded(ticket->Destination, kTicketDestinationUnits,
                CKString::FromUtf8(destination).view());
  }

  const std::filesystem::path& print_file() const { return print_file_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // What the transport runs once the printer has the whole job (print_class.h).
  void OnDataDelivered(std::function<void()> notice) { on_data_delivered_ = std::move(notice); }

  // Delivers the job on this thread through a transport from the factory.
  Outcome Deliver(DeviceLock* lock = nullptr) {
    const std::unique_ptr<CPrintClass, void (*)(CPrintClass*)> transport(
        CreatePrintClass(kPortTypeRawTcp), &DeletePrintClass);
    if (!transport) return {};
    const CKString path = CKString::FromUtf8(print_file_.string());
    if (on_data_delivered_) transport->SetDataDeliveredNotice(on_data_delivered_);
    const auto start = Clock::now();
    const double cpu = ThreadCpuSeconds();
    Outcome outcome;
    outcome.status = transport->PrintJob(tickets_.GetJobTicket(), path.c_str(), lock);
    outcome.cpu_seconds = ThreadCpuSeconds() - cpu;
    outcome.delivery = transport->Outcome();
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return outcome;
  }

  // Delivers on another thread, first running `prepare` there (a thread's own set-up).
  std::future<Outcome> DeliverAsync(
      DeviceLock* lock = nullptr, std::function<bool()> prepare = [] { return true; }) {
    return std::async(std::launch::async, [this, lock, prepare] {
      if (!prepare()) return Outcome{-1, 0, 0, {}};
      return Deliver(lock);
    });
  }

 private:
  TempDir dir_;
  CJobTicketFile tickets_;
  std::filesystem::path print_file_;
  std::function<void()> on_data_delivered_;
};

// Settings for one test, in a registry file of its own.
class ScopedSettings {
 public:
  explicit ScopedSettings(const std::string& values)
      : env_("KVSPL_REGISTRY", (dir_ / "registry.reg").string()) {
    WriteFile(dir_ / "registry.reg",
              "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Kalvera]\n" +
                  values);
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// True when another thread can take `lock` now: the delivery gave it back.
bool LockIsFree(DeviceLock& lock) {
  auto taken = std::async(std::launch::async, [&lock] {
    lock.Wait();
    lock.Release();
  });
  return taken.wait_for(kDeadline) == std::future_status::ready;
}

TEST(CIPPrintClassTest, EveryByteArrivesAndTheConnectionEndsInOrder) {
  TestPrinter printer;
  const auto lock = DeviceLock::Create();
  size_t index = 0;
  // Around the chunk size, and several chunks.
  for (const size_t size : {0, 1, 16383, 16384, 16385, 5 * 16384 + 7}) {
    Job job(printer.destination());
    const std::string data = PrintData(size);
    WriteFile(job.print_file(), data);
    const Outcome outcome = job.Deliver(lock.get());
    EXPECT_EQ(outcome.status, kStatusOk) << size;
    EXPECT_EQ(outcome.delivery.bytesSent, size);
    EXPECT_EQ(outcome.delivery.cause, "");
    ASSERT_TRUE(printer.WaitForEndedConnections(index + 1)) << size;
    const auto connection = printer.Connections().at(index++);
    EXPECT_TRUE(connection.bytes == data)
        << size << " bytes sent, " << connection.bytes.size() << " received";
    EXPECT_EQ(connection.ending, Ending::kFin) << size;
    EXPECT_FALSE(connection.reset_after_end) << size;
    EXPECT_TRUE(LockIsFree(*lock)) << size;
  }
  EXPECT_EQ(printer.Connections().size(), index);
}

// Where the system cannot send straight from the print file, the transport reads and sends the
// job itself, from the first chunk on: the printer sees no difference, the job log no message,
// and the system is asked once per job, not once per chunk.
TEST(CIPPrintClassTest, WhereTheSystemCannotSendFromTheFileTheJobIsCopiedThrough) {
  struct Refusing {
    Refusing() { FileSender::RefuseForTesting(true); }
    ~Refusing() { FileSender::RefuseForTesting(false); }
  };
  TestPrinter printer;
  size_t index = 0;
  const auto delivered = [&](const std::string& data, std::future<Outcome> delivery) {
    ASSERT_EQ(delivery.wait_for(kDeadline), std::future_status::ready);
    const Outcome outcome = delivery.get();
    EXPECT_EQ(outcome.status, kStatusOk);
    EXPECT_EQ(outcome.delivery.bytesSent, data.size());
    EXPECT_EQ(outcome.delivery.cause, "");
    EXPECT_EQ(FileSender::RefusalsForTesting(), 1);
    ASSERT_TRUE(printer.WaitForEndedConnections(index + 1));
    const auto connection = printer.Connections().at(index++);
    EXPECT_TRUE(connection.bytes == data) << connection.bytes.size() << " of " << data.size();
    EXPECT_EQ(connection.ending, Ending::kFin);
  };

  {
    SCOPED_TRACE("a complete print file of several chunks and a part of one");
    const Refusing refusing;
    Job job(printer.destination());
    const std::string data = PrintData(5 * 16384 + 7);
    WriteFile(job.print_file(), data);
    delivered(data, job.DeliverAsync());
  }
  {
    SCOPED_TRACE("a print file still being written");
    const Refusing refusing;
    Job job(printer.destination());
    std::future<Outcome> delivery;  // outlives the driver, as above
    WriterProcess driver(job.print_file());
    const std::string first = PrintData(20000);
    const std::string last = PrintData(40000);
    driver.Append(first);
    delivery = job.DeliverAsync();
    ASSERT_TRUE(printer.WaitForBytes(index, first.size()));
    driver.AppendAndClose(last);
    delivered(first + last, std::move(delivery));
  }
}

TEST(CIPPrintClassTest, SlowTalkativePrinterGetsEveryByteOnceInOrder) {
  TestPrinter::Options slow;
  slow.receive_buffer = 2048;
  slow.read_size = 700;
  slow.pause = milliseconds(5);
  slow.reply_on_connect = "@PJL INFO STATUS\r\n";
  slow.reply_on_data = "ACK";
  slow.reply_at_end = std::string(40000, 'z');  // more than the agent reads at once
  TestPrinter printer(slow);
  Job job(printer.destination());
  const std::string data = PrintData(100000);
  WriteFile(job.print_file(), data);

  EXPECT_EQ(job.Deliver().status, kStatusOk);
  ASSERT_TRUE(printer.WaitForEndedConnections(1));
  const auto connection = printer.Connections().at(0);
  EXPECT_TRUE(connection.bytes == data) << connection.bytes.size() << " bytes received";
  EXPECT_EQ(connection.ending, Ending::kFin);
}

TEST(CIPPrintClassTest, StreamsWhatTheDriverWritesWhileItIsStillWriting) {
  TestPrinter printer;
  Job job(printer.destination());
  std::future<Outcome> delivery;  // outlives the driver: its close ends a delivery left waiting
  WriterProcess driver(job.print_file());
  const std::string first = PrintData(20000);
  const std::string second = PrintData(3);
  const std::string last = PrintData(40000);
  driver.Append(first);

  delivery = job.DeliverAsync();
  // Each burst reaches the printer while the driver still holds the file.
  ASSERT_TRUE(printer.WaitForBytes(0, first.size()));
  driver.Append(second);
  ASSERT_TRUE(printer.WaitForBytes(0, first.size() + second.size()));
  EXPECT_EQ(delivery.wait_for(kStandStill), std::future_status::timeout)
      << "the data ended while the driver still held the file";
  driver.AppendAndClose(last);

  ASSERT_EQ(delivery.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(delivery.get().status, kStatusOk);
  const auto connection = printer.Connections().at(0);
  EXPECT_TRUE(connection.bytes == first + second + last) << connection.bytes.size();
  EXPECT_EQ(connection.ending, Ending::kFin);
}

TEST(CIPPrintClassTest, DeliveredOnlyOnceThePrinterClosesAndMeanwhileIdle) {
  TestPrinter::Options holding;
  holding.hold_at_end = true;
  TestPrinter printer(holding);
  Job job(printer.destination());
  WriteFile(job.print_file(), "%!PS\nshowpage\n");

  auto delivery = job.DeliverAsync();
  ASSERT_TRUE(printer.WaitForEndedConnections(1));  // the printer has read the end of the data
  // Two seconds of waiting for the printer: a pump that spun would burn them.
  EXPECT_EQ(delivery.wait_for(seconds(2)), std::future_status::timeout)
      << "delivered before the printer closed";
  printer.Release();
  ASSERT_EQ(delivery.wait_for(kDeadline), std::future_status::ready);
  const Outcome outcome = delivery.get();
  EXPECT_EQ(outcome.status, kStatusOk);
  EXPECT_LT(outcome.cpu_seconds, 0.5) << "the pump spins while it waits";
  const auto connection = printer.Connections().at(0);
  EXPECT_EQ(connection.bytes, "%!PS\nshowpage\n");
  EXPECT_FALSE(connection.reset_after_end);
}

TEST(CIPPrintClassTest, PrinterClosingItsSideEarlyStillGetsTheWholeFile) {
  TestPrinter::Options early;
  early.close_write_after = 0;  // closes its side at once, then goes on reading
  early.reply_on_connect = "hello";
  TestPrinter printer(early);
  Job job(printer.destination());
  const std::string data = PrintData(70000);
  WriteFile(job.print_file(), data);

  EXPECT_EQ(job.Deliver().status, kStatusOk);
  ASSERT_TRUE(printer.WaitForEndedConnections(1));
  const auto connection = printer.Connections().at(0);
  EXPECT_TRUE(connection.bytes == data) << connection.bytes.size();
  EXPECT_EQ(connection.ending, Ending::kFin);
}

TEST(CIPPrintClassTest, NoDeviceToTalkToFailsWithoutFollowingTheFile) {
  const RefusingAddress refusing;
  struct Case {
    std::string destination;
    std::string cause;
  };
  for (const auto& [destination, cause] :
       {Case{"", "no destination"}, Case{refusing.address(), "connect refused"},
        Case{"printer.invalid", "name not resolved"}}) {
    Job job(destination);
    // The driver still holds the file: a transport that followed it would wait for the driver.
    WriterProcess driver(job.print_file());
    driver.Append("data that never goes out");
    const auto lock = DeviceLock::Create();
    auto delivery = job.DeliverAsync(lock.get());
    ASSERT_EQ(delivery.wait_for(kDeadline), std::future_status::ready) << destination;
    const Outcome outcome = delivery.get();
    EXPECT_EQ(outcome.status, kStatusFail) << destination;
    EXPECT_EQ(outcome.delivery.cause, cause);
    EXPECT_EQ(outcome.delivery.bytesSent, 0u);
    EXPECT_TRUE(LockIsFree(*lock)) << destination;
  }
}

// Waits until this process holds no descriptor on `path`.
bool WaitUntilClosedHere(const std::filesystem::path& path) {
  struct stat target {};
  if (stat(path.c_str(), &target) != 0) return false;
  const auto give_up = Clock::now() + kDeadline;
  for (;;) {
    bool open_here = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      struct stat st {};
      if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == target.st_dev &&
          st.st_ino == target.st_ino) {
        open_here = true;
      }
    }
    if (!open_here) return true;
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

TEST(CIPPrintClassTest, ReadErrorInTheMiddleResetsTheConnection) {
  TestPrinter printer;
  Job job(printer.destination());
  std::future<Outcome> delivery;  // outlives the driver: its close ends a delivery left waiting
  WriterProcess driver(job.print_file());
  const std::string first = PrintData(20000);
  driver.Append(first);

  // The delivering thread cannot override permissions, as the driver's user could not.
  delivery = job.DeliverAsync(nullptr, DropFileAccessOverride);
  ASSERT_TRUE(printer.WaitForBytes(0, first.size()));
  // Once the follower has caught up it closes the file and waits for more; it reopens the file
  // when more arrives, and now cannot: its next read fails.
  ASSERT_TRUE(WaitUntilClosedHere(job.print_file()));
  ASSERT_EQ(chmod(job.print_file().c_str(), 0), 0);
  driver.Append("more");

  ASSERT_EQ(delivery.wait_for(kDeadline), std::future_status::ready);
  const Outcome outcome = delivery.get();
  EXPECT_EQ(outcome.status, kStatusFail);
  EXPECT_EQ(outcome.delivery.cause, "print file could not be read after 20000 bytes");
  ASSERT_TRUE(printer.WaitForEndedConnections(1));
  const auto connection = printer.Connections().at(0);
  EXPECT_EQ(connection.ending, Ending::kReset);
  EXPECT_TRUE(connection.bytes == first) << connection.bytes.size();
}

// The IPv4 addresses `name` resolves to, in the resolver's order.
std::vector<std::string> ResolvedAddresses(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    if (entry->ai_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    addresses.push_back(inet_ntop(AF_INET, &address->sin_addr, text, sizeof text));
  }
  freeaddrinfo(found);
  return addresses;
}

// A name that stands for several addresses: the first refuses, the second is the printer. The
// name comes from a hosts file of the test's own, mounted over /etc/hosts in a mount namespace of
// a child process, which then delivers the job.
TEST(CIPPrintClassTest, NameWithSeveralAddressesIsTriedInTheResolversOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /etc/hosts";
  TestPrinter printer;  // on 127.x.y.z with x from 1 up
  // Nothing listens on 127.0.0.x but for x = 1. The resolver puts addresses that share a longer
  // prefix with the source address 127.0.0.1 first, so this one comes before the printer's.
  std::mt19937 generator{std::random_device{}()};
  const std::string refused =
      "127.0.0." + std::to_string(std::uniform_int_distribution<int>(2, 254)(generator));
  TempDir dir;
  const auto hosts = dir / "hosts";
  WriteFile(hosts, refused + " printers.test\n" + printer.destination() + " printers.test\n");
  Job job("printers.test");
  const std::string data = PrintData(30000);
  WriteFile(job.print_file(), data);

  constexpr int kResolverOrderDiffers = 77;
  constexpr int kNoPrivateHosts = 78;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      _exit(kNoPrivateHosts);
    }
    if (ResolvedAddresses("printers.test") !=
        std::vector<std::string>{refused, printer.destination()}) {
      _exit(kResolverOrderDiffers);
    }
    _exit(job.Deliver().status == kStatusOk ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoPrivateHosts) GTEST_SKIP() << "no mount namespace here";
  if (WEXITSTATUS(status) == kResolverOrderDiffers) {
    GTEST_SKIP() << "this resolver puts the printer's address first";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(printer.WaitForEndedConnections(1));
  const auto connections = printer.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].bytes == data) << connections[0].bytes.size();
  EXPECT_EQ(connections[0].ending, Ending::kFin);
}

// A loopback address at port 9100 whose connection queue is full: new connection attempts go
// unanswered, as to a printer that is switched off.
class SilentAddress {
 public:
  SilentAddress() {
    std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> part(1, 254);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(9100);
    for (int attempt = 0; attempt < 200 && !listener_.valid(); ++attempt) {
      address_ = "127." + std::to_string(part(generator)) + "." + std::to_string(part(generator)) +
                 "." + std::to_string(part(generator));
      inet_pton(AF_INET, address_.c_str(), &where.sin_addr);
      posix::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (bind(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0 &&
          listen(fd.get(), 0) == 0) {
        listener_ = std::move(fd);
      }
    }
    // One connection that is never accepted fills the queue.
    filler_ = posix::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    connected_ = connect(filler_.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0;
  }
  const std::string& address() const { return address_; }
  bool ready() const { return listener_.valid() && connected_; }

 private:
  std::string address_;
  posix::UniqueFd listener_;
  posix::UniqueFd filler_;
  bool connected_ = false;
};

TEST(CIPPrintClassTest, BoundsEndWaitsForAPrinterThatMakesNoProgress) {
  // Seconds; the defaults are an hour (a minute to connect), and the system's own connect
  // time-out is about two minutes.
  const ScopedSettings settings(
      "\"TcpConnectTimeoutSeconds\"=dword:00000001\n"
      "\"TcpStallTimeoutSeconds\"=dword:00000002\n"
      "\"TcpCloseTimeoutSeconds\"=dword:00000001\n");
  const double kWellBelowTheDefaults = 50;

  {
    SCOPED_TRACE("the printer never answers the connection");
    const SilentAddress silent;
    ASSERT_TRUE(silent.ready());
    Job job(silent.address());
    WriteFile(job.print_file(), "data");
    const Outcome outcome = job.Deliver();
    EXPECT_EQ(outcome.status, kStatusFail);
    EXPECT_LT(outcome.seconds, kWellBelowTheDefaults);
    EXPECT_EQ(outcome.delivery.cause, "connect timed out");
  }
  {
    SCOPED_TRACE("the printer never takes the data");
    TestPrinter::Options stalled;
    stalled.never_read = true;
    stalled.receive_buffer = 4096;
    TestPrinter printer(stalled);
    Job job(printer.destination());
    WriteFile(job.print_file(), PrintData(1 << 20));
    const Outcome outcome = job.Deliver();
    EXPECT_EQ(outcome.status, kStatusFail);
    EXPECT_LT(outcome.seconds, kWellBelowTheDefaults);
    EXPECT_LT(outcome.cpu_seconds, 0.5) << "the pump spins while the printer takes nothing";
    EXPECT_EQ(outcome.delivery.cause, "printer stopped taking data after " +
                                          std::to_string(outcome.delivery.bytesSent) + " bytes");
    EXPECT_GT(outcome.delivery.bytesSent, 0u);
    EXPECT_LT(outcome.delivery.bytesSent, 1u << 20);
    ASSERT_TRUE(printer.WaitForEndedConnections(1));
    EXPECT_EQ(printer.Connections().at(0).ending, Ending::kReset);
  }
  {
    SCOPED_TRACE("the printer never closes");
    TestPrinter::Options holding;
    holding.hold_at_end = true;
    TestPrinter printer(holding);
    Job job(printer.destination());
    WriteFile(job.print_file(), "data");
    const Outcome outcome = job.Deliver();
    EXPECT_EQ(outcome.status, kStatusFail);
    EXPECT_LT(outcome.seconds, kWellBelowTheDefaults);
    ASSERT_TRUE(printer.WaitForEndedConnections(1));
    const auto connection = printer.Connections().at(0);
    EXPECT_EQ(connection.bytes, "data");
    EXPECT_EQ(outcome.delivery.cause,
              "printer neither took the rest nor closed the connection after 4 bytes");
    // The printer saw the end of the data and then the reset: it knows the job was given up.
    EXPECT_EQ(connection.ending, Ending::kFin);
    EXPECT_TRUE(printer.WaitForResetAfterEnd(0));
  }
}

// The journal records a job's data as delivered when the transport says so, and a job recorded
// so is never sent again: so it must be said only once the printer has acknowledged every byte,
// in the pause after the data (before the end of the data goes out). A printer that took nothing
// has the whole job handed to the connection but never gets it, and must not be told of.
TEST(CIPPrintClassTest, TellsTheDataDeliveredOnlyOnceThePrinterAcknowledgedItAll) {
  const ScopedSettings settings("\"TcpCloseTimeoutSeconds\"=dword:00000001\n");
  const struct {
    const char* what;
    bool reads;
    size_t size;  // not reading, a size that fits the agent's send buffer, so the data ends
    int32_t status;
    int notices;
  } cases[] = {
      {"the printer takes every byte", true, 70000, kStatusOk, 1},
      {"the printer takes nothing", false, 10000, kStatusFail, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestPrinter::Options options;
    options.never_read = !c.reads;
    options.receive_buffer = 4096;
    TestPrinter printer(options);
    Job job(printer.destination());
    WriteFile(job.print_file(), PrintData(c.size));
    int notices = 0;
    Ending seen = Ending::kOpen;
    job.OnDataDelivered([&] {
      ++notices;
      const auto connections = printer.Connections();
      if (!connections.empty()) seen = connections[0].ending;
    });
    const Outcome outcome = job.Deliver();
    EXPECT_EQ(outcome.status, c.status) << outcome.delivery.cause;
    EXPECT_EQ(outcome.delivery.bytesSent, c.size) << "the whole job went into the connection";
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(seen, Ending::kOpen) << "told after the end of the data went out";
  }
}

// A printer that keeps taking data, however slowly, is never given up on: each bound counts
// the time without progress, not the time of the whole delivery. The printer here takes about
// 4 KiB a second, so one 16 KiB chunk of the file alone outlasts the stall bound, and what is
// still on its way after the end of the data outlasts the close bound.
TEST(CIPPrintClassTest, SlowPrinterThatKeepsTakingDataIsNotCutOff) {
  struct Case {
    const char* name;
    const char* settings;
    std::chrono::seconds bound;
    size_t size;  // sending: more than the socket buffers hold, so sends keep waiting
  } cases[] = {
      {"sending", "\"TcpStallTimeoutSeconds\"=dword:00000001\n", seconds(1), 36000},
      {"after the end of the data", "\"TcpCloseTimeoutSeconds\"=dword:00000001\n", seconds(1),
       20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedSettings settings(c.settings);
    TestPrinter::Options slow;
    slow.receive_buffer = 2048;
    slow.read_size = 512;
    slow.pause = milliseconds(125);
    TestPrinter printer(slow);
    Job job(printer.destination());
    const std::string data = PrintData(c.size);
    WriteFile(job.print_file(), data);

    const Outcome outcome = job.Deliver();
    EXPECT_EQ(outcome.status, kStatusOk);
    EXPECT_GT(outcome.seconds, 3 * c.bound.count()) << "the printer was not slow enough to tell";
    ASSERT_TRUE(printer.WaitForEndedConnections(1));
    const auto connection = printer.Connections().at(0);
    EXPECT_TRUE(connection.bytes == data) << connection.bytes.size() << " of " << data.size();
    EXPECT_EQ(connection.ending, Ending::kFin);
  }
}

}  // namespace
}  // namespace kvspl::test
