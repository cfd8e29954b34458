// TrailerFile: the file of a cloud URI's trailer= option, whose bytes become the ticket's
// trailer: the user's sealed sign-in, made by `kvspl seal-token`. It should be root's alone, so
// the backend reads it before it leaves root, and leaves no copy of it in freed memory.

#ifndef KVSPL_CUPS_TRAILER_FILE_H_
#define KVSPL_CUPS_TRAILER_FILE_H_

#include <string>

// Appends the bytes of the file at `path` to `bytes`; false, with the reason in `error`, when it
// cannot be read.
bool ReadTrailerFile(const std::string& path, std::string* bytes, std::string* error);

#endif  // KVSPL_CUPS_TRAILER_FILE_H_
