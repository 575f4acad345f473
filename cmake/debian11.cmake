# The Linux libraries as they ship, for systems with glibc 2.31 and later:
# Debian 11's own gcc, binutils, headers and libraries, run inside the
# Debian 11 root that scripts/debian11-root.sh makes, on the copy of the
# sources it keeps in ROOT/src (this file is ROOT/src/cmake/debian11.cmake).
# The root leads its own path back to itself, so every path under it names
# the same file inside the root and outside.
#
# Used as it stands for Linux x86-64. The other Linux targets' release
# toolchain files (debian11-TARGET.cmake) include their cross toolchain file
# first, then this one, which puts bullseye's cross compiler of KVR_TRIPLE in
# place of this machine's; its target libraries are the root's /usr/TRIPLE.
get_filename_component(KVR_DEBIAN11_ROOT "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
if(EXISTS "${KVR_DEBIAN11_ROOT}/etc/debian_version")
  file(READ "${KVR_DEBIAN11_ROOT}/etc/debian_version" _debian_version)
endif()
if(NOT _debian_version MATCHES "^11\\.")
  message(FATAL_ERROR "The release build runs in a Debian 11 root on the copy of the sources there; "
                      "scripts/package.sh makes both (it needs root)")
endif()
# CMake compiles its compiler checks from its own folder, which the compiler
# must see too.
file(GLOB _abi_sources "${CMAKE_ROOT}/Modules/CMake*CompilerABI.*")
file(COPY ${_abi_sources} DESTINATION "${KVR_DEBIAN11_ROOT}${CMAKE_ROOT}/Modules")
if(KVR_TRIPLE)
  set(CMAKE_C_COMPILER "${CMAKE_CURRENT_LIST_DIR}/debian11/${KVR_TRIPLE}-gcc")
  set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/debian11/${KVR_TRIPLE}-g++")
  # No sysroot: the cross compiler finds its target's headers and libraries
  # in /usr/TRIPLE by itself; a sysroot would put the root's own /usr/include
  # before them. Programs run from outside the root (qemu-user) take the
  # target libraries through its path; a program of the processor itself
  # names /usr/TRIPLE's loader, which it runs with inside the root.
  set(CMAKE_FIND_ROOT_PATH "${KVR_DEBIAN11_ROOT}/usr/${KVR_TRIPLE}")
  if(KVR_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KVR_QEMU} -L "${KVR_DEBIAN11_ROOT}/usr/${KVR_TRIPLE}")
  endif()
else()
  set(CMAKE_C_COMPILER "${CMAKE_CURRENT_LIST_DIR}/debian11/gcc")
  set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/debian11/g++")
  set(CMAKE_SYSROOT "${KVR_DEBIAN11_ROOT}")
  # Headers and libraries from the root; the tools that run outside it (ar,
  # objcopy) are this machine's.
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  # Debian's libz.so is a link by absolute path, which leads out of the root
  # when followed from here; the library's own name does not.
  set(ZLIB_LIBRARY "${KVR_DEBIAN11_ROOT}/usr/lib/x86_64-linux-gnu/libz.so.1" CACHE FILEPATH "zlib of Debian 11")
endif()
# zlib's headers are in the root's /usr/include, which CMake does not know
# for the compiler's own under this name: as a system folder of its own it
# would come before the C++ headers' and break their #include_next. As a
# plain -I folder the compiler drops it for its own.
set(CMAKE_NO_SYSTEM_FROM_IMPORTED ON)
