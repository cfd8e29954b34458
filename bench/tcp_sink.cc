// tcp_sink: a raw network printer for benchmarks. Listens on ADDRESS:PORT, takes connections one
// after the other, reads and drops every byte, and closes its side once the sender has ended its
// data. For every connection it prints one line:
//
//   bytes=N seconds=S last=L cpu=C
//
// S runs from the accept to the end of the data, L from the accept to the last byte of data; C is
// the processor time the sink has used so far (on loopback part of the sender's work lands here,
// part of the sink's lands in the sender, as it happens). With
// --rate it drains at most that many bytes per second. The listening socket has TCP_MAXSEG 1448 (an
// Ethernet segment) unless --segment says otherwise; --segment 0 leaves the loopback's own (about
// 64 KiB, as a printer behind an SSH tunnel or a local proxy is reached), where a sender that
// offers more than its buffers hold as several segments stalls on delayed acknowledgements.
// "listening" is printed once it listens.
//
//   tcp_sink ADDRESS PORT [--rate BYTES_PER_SECOND] [--connections N] [--segment BYTES]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

int Listen(const std::string& address, int port, int segment) {
  sockaddr_storage storage{};
  socklen_t length;
  const bool v6 = address.find(':') != std::string::npos;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) Die("address");
    length = sizeof(*in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) != 1) Die("address");
    length = sizeof(*in4);
  }
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (segment > 0 && setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof(segment)) != 0) {
    Die("TCP_MAXSEG");
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) Die("bind");
  if (listen(fd, 16) != 0) Die("listen");
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT [--rate BYTES_PER_SECOND] [--connections N]\n",
                 argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  const int port = std::atoi(argv[2]);
  double rate = 0;
  long connections = 1;
  int segment = 1448;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rate") == 0) rate = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--connections") == 0) connections = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--segment") == 0) segment = std::atoi(argv[i + 1]);
  }

  const int listener = Listen(address, port, segment);
  std::printf("listening\n");
  std::fflush(stdout);

  std::vector<char> buffer(1 << 20);
  // With a rate, read in slices of 10 ms worth of data and keep to the schedule.
  const size_t slice =
      rate > 0 ? std::max<size_t>(1, static_cast<size_t>(rate / 100)) : buffer.size();
  for (long served = 0; served < connections; ++served) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) Die("accept");
    const auto accepted = Clock::now();
    unsigned long long total = 0;
    auto last = accepted;
    for (;;) {
      const ssize_t got = recv(fd, buffer.data(), std::min(slice, buffer.size()), 0);
      if (got < 0) Die("recv");
      if (got == 0) break;
      last = Clock::now();
      total += static_cast<unsigned long long>(got);
      if (rate > 0) {
        std::this_thread::sleep_until(
            accepted + std::chrono::duration<double>(static_cast<double>(total) / rate));
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - accepted).count();
    shutdown(fd, SHUT_WR);
    close(fd);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("bytes=%llu seconds=%.6f last=%.6f cpu=%.6f\n", total, seconds,
                std::chrono::duration<double>(last - accepted).count(), cpu);
    std::fflush(stdout);
  }
  close(listener);
  return 0;
}
