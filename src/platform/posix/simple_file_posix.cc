#include <sys/stat.h>
#include <unistd.h>

#include "platform/simple_file.h"

bool SimpleFile::DoesFileExist(const CKString& path) {
  struct stat st {};
  return stat(path.ToUtf8().c_str(), &st) == 0;
}

int64_t SimpleFile::GetFileSize(const CKString& path) {
  struct stat st {};
  if (stat(path.ToUtf8().c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool SimpleFile::DeleteFile(const CKString& path) { return unlink(path.ToUtf8().c_str()) == 0; }
