// MatchesFilePattern: the wildcard rule of the systems' file searches ("*" any run of units, "?"
// one unit, ASCII letters without case), computed alike on both systems.

#ifndef KVSPL_PLATFORM_FILE_PATTERN_H_
#define KVSPL_PLATFORM_FILE_PATTERN_H_

#include "base/ckstring.h"

bool MatchesFilePattern(const CKString& name, const CKString& pattern);

#endif  // KVSPL_PLATFORM_FILE_PATTERN_H_
