# Cross-building the 32-bit Windows DLL with mingw-w64 (POSIX threads model),
# statically linked, tests run under the 32-bit Wine of an i386 root
# (scripts/windows-x86-root.sh makes it, scripts/test-windows-x86-run.sh runs
# a program there).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
get_filename_component(_kvr_runner "${CMAKE_CURRENT_LIST_DIR}/../scripts/test-windows-x86-run.sh" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR sh "${_kvr_runner}")
# zlib is compiled from source by the build (cmake/ZlibSource.cmake).
