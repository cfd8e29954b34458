# Cross-compiling kvsplTU.exe and kvspl.exe with Debian's mingw-w64 (x86_64, posix thread model:
# the win32 model has no std::thread or std::mutex). Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static: a Windows machine has none of the compiler's runtime DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# zlib's import library would win over libz.a otherwise.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# libz.dll.a ends in .a too, and FindZLIB tries its name first: ask it for the static library, or
# the program needs zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# Debian installs the 64-bit loader outside PATH.
find_program(KVSPL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KVSPL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KVSPL_WINE64})
endif()
