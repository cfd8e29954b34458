// sendfile_sender: the least a raw print sender can do on Linux, as a yardstick for the agent.
//
// Connects to ADDRESS:PORT, sets the agent's socket buffers (SO_SNDBUF and SO_RCVBUF 16384),
// and hands FILE to the socket with sendfile(2) on a blocking socket, asking for the whole rest
// of the file in every call: no copy through user space, no back channel, no follower, no
// bounds. Then it shuts down its sending side and waits until the printer closes, as the agent
// does.
//
// --chunk BYTES asks for at most that many bytes per call instead. --copy reads each chunk (16
// KiB unless --chunk says otherwise) into a buffer and sends it: the same yardstick for a copy
// through user space.
//
//   sendfile_sender [--chunk BYTES] [--copy] FILE ADDRESS PORT

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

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

// One chunk read into `buffer` and sent whole; what was read (0 at the end of the file).
ssize_t CopyChunk(int socket, int file, std::vector<char>& buffer) {
  const ssize_t got = read(file, buffer.data(), buffer.size());
  if (got < 0) Die("read");
  for (ssize_t sent = 0; sent < got;) {
    const ssize_t now =
        send(socket, buffer.data() + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
    if (now < 0) Die("send");
    sent += now;
  }
  return got;
}

int main(int argc, char** argv) {
  size_t chunk = 0;  // 0: the rest of the file
  bool copy = false;
  int next = 1;
  for (; next < argc && argv[next][0] == '-'; ++next) {
    if (std::strcmp(argv[next], "--copy") == 0) {
      copy = true;
    } else if (std::strcmp(argv[next], "--chunk") == 0 && next + 1 < argc) {
      chunk = std::strtoul(argv[++next], nullptr, 10);
    } else {
      break;
    }
  }
  if (argc - next != 3) {
    std::fprintf(stderr, "usage: %s [--chunk BYTES] [--copy] FILE ADDRESS PORT\n", argv[0]);
    return 2;
  }
  const int file = open(argv[next], O_RDONLY | O_CLOEXEC);
  if (file < 0) Die("open");
  struct stat info {};
  if (fstat(file, &info) != 0) Die("fstat");
  const int socket = Connect(argv[next + 1], std::atoi(argv[next + 2]));
  std::vector<char> buffer(copy ? (chunk > 0 ? chunk : 16384) : 0);
  for (off_t done = 0;;) {
    const size_t ask =
        chunk > 0 ? chunk : static_cast<size_t>(std::max<off_t>(info.st_size - done, 1));
    const ssize_t sent =
        copy ? CopyChunk(socket, file, buffer) : sendfile(socket, file, nullptr, ask);
    if (sent < 0) Die("sendfile");
    if (sent == 0) break;
    done += sent;
  }
  if (shutdown(socket, SHUT_WR) != 0) Die("shutdown");
  char drop[16384];
  for (;;) {
    const ssize_t got = recv(socket, drop, sizeof(drop), 0);
    if (got < 0) Die("recv");
    if (got == 0) break;
  }
  close(socket);
  close(file);
  return 0;
}
