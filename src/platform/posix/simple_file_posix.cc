/*
 * Looks up a path's existence, size, identity and stamp, deletes a file, and lists a directory's
 * names. The stat lookups follow symbolic links and describe the target, while deletion and
 * listing deal with the link itself. Nothing is cached between calls.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/simple_file.h"

bool SimpleFile::DoesFileExist(const CKString& path) {
  struct stat st {};
  return stat(path.ToFileName().c_str(), &st) == 0;
}

int64_t SimpleFile::GetFileSize(const CKString& path) {
  struct stat st {};
  if (stat(path.ToFileName().c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool SimpleFile::DeleteFile(const CKString& path) { return unlink(path.ToFileName().c_str()) == 0; }

std::optional<FileIdentity> SimpleFile::GetFileIdentity(const CKString& path) {
  struct stat st {};
  if (stat(path.ToFileName().c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<FileStamp> SimpleFile::GetFileStamp(const CKString& path) {
  struct stat st {};
  if (stat(path.ToFileName().c_str(), &st) != 0) return std::nullopt;
  // The time is in nanoseconds since the epoch: 2 s and 5 ns give 2000000005. The cast comes first
  // so that the product is formed in 64 bits.
  return FileStamp{FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
                   static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::vector<CKString> SimpleFile::ListFiles(const CKString& directory) {
  std::vector<CKString> names;
  DIR* dir = opendir(directory.ToFileName().c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_type == DT_DIR) continue;
    // Some file systems leave d_type unset, so the kind is looked up. A link to a directory is not
    // followed and stays in the list, as it does with DT_LNK.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        continue;
    }
    names.push_back(CKString::FromFileName(entry->d_name));
  }
  closedir(dir);
  return names;
}
