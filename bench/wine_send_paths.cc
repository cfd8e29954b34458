// wine_send_paths: the ways a Windows program can hand a print file to a printer connection,
// each in the shape the agent's pump would use it, for measuring under Wine
// (bench/wine_send_paths.py; docs/performance.md). A Windows program, built by hand:
//
//   x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -static -o wine_send_paths.exe
//       bench/wine_send_paths.cc -lws2_32 -lmswsock      (one command line)
//
//   wine_send_paths.exe MODE FILE ADDRESS PORT
//
// Every mode connects with the agent's 16 KiB socket buffers, sends the file, shuts down its
// sending side and waits until the printer closes. MODE is one of:
//
//   copy            the agent's path: _read 16 KiB into a buffer, send it on a non-blocking
//                   socket, one recv per pass for the back channel, select when nothing moves
//   transmit        TransmitFile of one 16 KiB chunk at a time (overlapped, waited for), and one
//                   recv per chunk for the back channel
//   transmit-64k    the same with 64 KiB at a time (what the Linux agent offers sendfile)
//   transmit-whole  one TransmitFile for the whole file: what TransmitFile can do at best, with
//                   no back channel and no chunks
//   mapped          the file mapped into memory and sent from the mapping in 16 KiB chunks on a
//                   non-blocking socket, as in copy but without the _read
//   mapped-64k      the same, offering send 64 KiB at a time

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>

#include <fcntl.h>
#include <io.h>
#include <mswsock.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kChunk = 16384;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "%s failed: %d / %lu\n", what, WSAGetLastError(), GetLastError());
  std::exit(1);
}

void SetNonBlocking(SOCKET socket, bool on) {
  u_long value = on ? 1 : 0;
  ioctlsocket(socket, FIONBIO, &value);
}

// One recv for the back channel; what the printer says is dropped.
void DrainBackChannel(SOCKET socket) {
  char drop[kChunk];
  const int got = recv(socket, drop, sizeof(drop), 0);
  if (got < 0 && WSAGetLastError() != WSAEWOULDBLOCK) Die("recv");
}

void WaitWritable(SOCKET socket) {
  fd_set writable;
  fd_set readable;
  FD_ZERO(&writable);
  FD_ZERO(&readable);
  FD_SET(socket, &writable);
  FD_SET(socket, &readable);
  timeval second{1, 0};
  select(0, &readable, &writable, nullptr, &second);
}

// Sends `size` bytes from `data` on the non-blocking socket the way the pump does.
void SendChunk(SOCKET socket, const char* data, int size) {
  while (size > 0) {
    const int sent = send(socket, data, size, 0);
    if (sent > 0) {
      data += sent;
      size -= sent;
      DrainBackChannel(socket);
      continue;
    }
    if (sent < 0 && WSAGetLastError() != WSAEWOULDBLOCK) Die("send");
    DrainBackChannel(socket);
    WaitWritable(socket);
  }
}

void SendCopy(SOCKET socket, const char* path) {
  const int file = _open(path, _O_RDONLY | _O_BINARY);
  if (file < 0) Die("_open");
  SetNonBlocking(socket, true);
  static char buffer[kChunk];
  for (;;) {
    const int got = _read(file, buffer, kChunk);
    if (got < 0) Die("_read");
    if (got == 0) break;
    SendChunk(socket, buffer, got);
  }
  _close(file);
}

HANDLE OpenForSending(const char* path) {
  const HANDLE file =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) Die("CreateFileA");
  return file;
}

// TransmitFile of `size` bytes at `offset`, waited for; the count sent.
DWORD Transmit(SOCKET socket, HANDLE file, HANDLE event, uint64_t offset, DWORD size,
               DWORD per_send) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  overlapped.hEvent = event;
  if (!TransmitFile(socket, file, size, per_send, &overlapped, nullptr, 0) &&
      WSAGetLastError() != WSA_IO_PENDING) {
    Die("TransmitFile");
  }
  DWORD sent = 0;
  DWORD flags = 0;
  if (!WSAGetOverlappedResult(socket, &overlapped, &sent, TRUE, &flags)) {
    Die("WSAGetOverlappedResult");
  }
  return sent;
}

void SendTransmit(SOCKET socket, const char* path, bool whole, DWORD chunk) {
  const HANDLE file = OpenForSending(path);
  LARGE_INTEGER size{};
  GetFileSizeEx(file, &size);
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (whole) {
    Transmit(socket, file, event, 0, 0, kChunk);
  } else {
    SetNonBlocking(socket, true);
    for (uint64_t offset = 0; offset < static_cast<uint64_t>(size.QuadPart);) {
      const DWORD now = static_cast<DWORD>(
          std::min<uint64_t>(chunk, static_cast<uint64_t>(size.QuadPart) - offset));
      ResetEvent(event);
      offset += Transmit(socket, file, event, offset, now, 0);
      DrainBackChannel(socket);
    }
  }
  CloseHandle(event);
  CloseHandle(file);
}

void SendMapped(SOCKET socket, const char* path, int chunk) {
  const HANDLE file = OpenForSending(path);
  LARGE_INTEGER size{};
  GetFileSizeEx(file, &size);
  const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) Die("CreateFileMappingW");
  const char* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  if (view == nullptr) Die("MapViewOfFile");
  SetNonBlocking(socket, true);
  for (int64_t offset = 0; offset < size.QuadPart; offset += chunk) {
    SendChunk(socket, view + offset,
              static_cast<int>(std::min<int64_t>(chunk, size.QuadPart - offset)));
  }
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  CloseHandle(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s MODE FILE ADDRESS PORT (MODE: see the comment above)\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) Die("WSAStartup");
  const SOCKET socket =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (socket == INVALID_SOCKET) Die("WSASocketW");
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<u_short>(std::atoi(argv[4])));
  if (inet_pton(AF_INET, argv[3], &where.sin_addr) != 1) Die("inet_pton");
  if (connect(socket, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) Die("connect");
  const int buffer = 16384;
  setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buffer), sizeof(buffer));
  setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer), sizeof(buffer));

  if (mode == "copy") {
    SendCopy(socket, argv[2]);
  } else if (mode == "transmit" || mode == "transmit-64k" || mode == "transmit-whole") {
    SendTransmit(socket, argv[2], mode == "transmit-whole",
                 mode == "transmit" ? kChunk : 4 * kChunk);
  } else if (mode == "mapped" || mode == "mapped-64k") {
    SendMapped(socket, argv[2], mode == "mapped" ? kChunk : 4 * kChunk);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }

  SetNonBlocking(socket, false);
  if (shutdown(socket, SD_SEND) != 0) Die("shutdown");
  char drop[kChunk];
  while (recv(socket, drop, sizeof(drop), 0) > 0) {
  }
  closesocket(socket);
  WSACleanup();
  return 0;
}
