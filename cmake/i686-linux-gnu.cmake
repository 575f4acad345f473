# Linux X86: 32-bit x86 Linux, cross-built with g++-i686-linux-gnu (Debian's
# g++-multilib cannot be installed beside the other cross compilers); the
# tests run on this machine's processor directly.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KVR_TRIPLE i686-linux-gnu)
set(KVR_LOADER ld-linux.so.2)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
