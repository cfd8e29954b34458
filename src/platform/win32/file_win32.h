// Small helpers the Windows file realisations share: the wide form of a
// CKString path, and the one way a file in a directory filled by others is opened.
//
// The spool directory is written by users who may have fewer rights than the agent, so a name
// there is opened without following a reparse point (a symbolic link or a junction) and only a
// plain disk file is kept: a directory, a device or a pipe under that name counts as not openable.
// Readers share the file for reading, writing and deletion, so the driver can go on writing and
// the agent never stands in the way of a delete.

#ifndef KVSPL_PLATFORM_WIN32_FILE_WIN32_H_
#define KVSPL_PLATFORM_WIN32_FILE_WIN32_H_

#include "platform/win32/lean_windows.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "base/ckstring.h"
#include "platform/simple_file.h"
#include "platform/win32/kernel_handle.h"

// windows.h names DeleteFile as a macro, which would rename SimpleFile::DeleteFile.
#undef DeleteFile

namespace kvspl::win32 {

// Files are kernel objects like any other: one owning class for all of them.
using UniqueFileHandle = KernelHandle;

// A CKString is UTF-16 and wchar_t is 16 bits here: the path goes to the W calls as it is.
inline const wchar_t* Wide(const CKString& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

inline FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

inline int64_t SizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                              info.nFileSizeLow);
}

// How a name is looked up: the last step followed when a reparse point, or taken as it is.
enum class Follow { kReparsePoints, kNothing };

// Opens `path` for reading (or with `access`) if it names a plain disk file; empty otherwise.
// `follow` decides whether a reparse point at the last step is followed or refused. `share` is
// the share mode asked for; the default lets everyone else read, write and delete. `info`, when
// given, receives what the system knows of the file.
UniqueFileHandle OpenRegularFile(const CKString& path, Follow follow,
                                 BY_HANDLE_FILE_INFORMATION* info = nullptr,
                                 DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE |
                                               FILE_SHARE_DELETE,
                                 DWORD access = GENERIC_READ);

// What the system knows of whatever `path` names, a directory included, without opening it for
// reading or writing (so no share mode is in the way); nothing when there is nothing there.
std::optional<BY_HANDLE_FILE_INFORMATION> QueryFile(const CKString& path, Follow follow);

// Reads until `count` bytes are in or the file ends; -1 on an error. The end of a pipe whose
// writer has gone counts as the end of the file.
int64_t ReadFully(HANDLE handle, void* buffer, size_t count);

}  // namespace kvspl::win32

#endif  // KVSPL_PLATFORM_WIN32_FILE_WIN32_H_
