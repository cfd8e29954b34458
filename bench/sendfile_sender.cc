// sendfile_sender: the least a raw print sender can do on Linux, as a yardstick for the agent.
//
// Connects to ADDRESS:PORT, sets the agent's socket buffers (SO_SNDBUF and SO_RCVBUF 16384),
// and hands FILE to the socket with sendfile(2) in 16 KiB chunks on a blocking socket: no copy
// through user space, one system call per chunk, no back channel, no follower, no bounds. Then
// it shuts down its sending side and waits until the printer closes, as the agent does.
//
//   sendfile_sender FILE ADDRESS PORT

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kChunk = 16384;
constexpr int kSocketBuffer = 16384;

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

int Connect(const std::string& address, int port) {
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
  if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) Die("connect");
  // After connect, as the agent sets them.
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer)) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer)) != 0) {
    Die("socket buffers");
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FILE ADDRESS PORT\n", argv[0]);
    return 2;
  }
  const int file = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (file < 0) Die("open");
  const int socket = Connect(argv[2], std::atoi(argv[3]));
  for (;;) {
    const ssize_t sent = sendfile(socket, file, nullptr, kChunk);
    if (sent < 0) Die("sendfile");
    if (sent == 0) break;
  }
  if (shutdown(socket, SHUT_WR) != 0) Die("shutdown");
  char drop[kChunk];
  for (;;) {
    const ssize_t got = recv(socket, drop, sizeof(drop), 0);
    if (got < 0) Die("recv");
    if (got == 0) break;
  }
  close(socket);
  close(file);
  return 0;
}
