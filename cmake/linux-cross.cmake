# Cross-building for Linux on another processor with Debian's cross
# toolchain for KVR_TRIPLE, whose libraries live in /usr/KVR_TRIPLE; included
# by the toolchain file of each target. zlib is compiled from source by the
# build (cmake/ZlibSource.cmake), GoogleTest from Debian's source copy.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KVR_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KVR_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${KVR_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(KVR_QEMU)
  # Programs run under qemu-user with the target's own loader and libraries.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KVR_QEMU} -L /usr/${KVR_TRIPLE})
else()
  # This processor runs them itself: programs name the target's loader and
  # libraries, which are not the system's.
  set(CMAKE_EXE_LINKER_FLAGS_INIT
      "-Wl,--dynamic-linker=/usr/${KVR_TRIPLE}/lib/${KVR_LOADER} -Wl,-rpath,/usr/${KVR_TRIPLE}/lib")
endif()
