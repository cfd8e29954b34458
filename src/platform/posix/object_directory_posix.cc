#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/object_directory.h"

namespace kvspl {
namespace {

// NAME_MAX of the file systems we run on.
constexpr size_t kMaxFileNameBytes = 255;
// "~" and 32 hex digits: 128 bits of SHA-256, ample against accidental collisions.
constexpr size_t kDigestSuffixBytes = 33;

std::string HexDigest(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < 16 && i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

// The longest prefix of `text` of at most `limit` bytes that does not split a UTF-8 sequence.
std::string_view Utf8Prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string ObjectDirectoryPath() {
  if (const char* configured = getenv("KVSPL_OBJECT_DIR"); configured && *configured) {
    return configured;
  }
  if (geteuid() == 0) return "/run/kvspl";
  if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return std::string(runtime) + "/kvspl";
  }
  return "/tmp/kvspl-" + std::to_string(geteuid());
}

bool EnsureObjectDirectory(const std::string& directory, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "object directory " + directory + ": " + why;
    return false;
  };
  if (mkdir(directory.c_str(), 0755) == 0) {
    chmod(directory.c_str(), 0755);  // the umask must not hide the ready event from others
  } else if (errno != EEXIST) {
    return fail(strerror(errno));
  }
  struct stat st {};
  if (lstat(directory.c_str(), &st) != 0) return fail(strerror(errno));
  const bool shared_tmp = directory.rfind("/tmp/kvspl-", 0) == 0 &&
                          directory == "/tmp/kvspl-" + std::to_string(geteuid());
  if (shared_tmp) {
    // In a world-writable place anybody could have made it first.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0022) != 0) {
      return fail("not a directory of this user with mode 0755");
    }
    return true;
  }
  if (S_ISLNK(st.st_mode)) {
    if (stat(directory.c_str(), &st) != 0) return fail(strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail("not a directory");
  return true;
}

std::string ObjectFileName(std::string_view kind, const CKString& name) {
  std::string text = name.ToFileName();
  for (char& c : text) {
    if (c == '/') c = '_';
  }
  std::string file_name = std::string(kind) + "." + text;
  if (file_name.size() <= kMaxFileNameBytes) return file_name;
  const std::string digest = HexDigest(text);
  const size_t room = kMaxFileNameBytes - kDigestSuffixBytes;
  return std::string(Utf8Prefix(file_name, room)) + "~" + digest;
}

}  // namespace kvspl
