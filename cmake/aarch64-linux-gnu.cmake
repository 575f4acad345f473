# Linux arm64: 64-bit ARM Linux, cross-built with g++-aarch64-linux-gnu; the
# tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KVR_TRIPLE aarch64-linux-gnu)
set(KVR_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
