# Linux ARM: 32-bit ARM hard-float Linux (ARMv7, as on the Raspberry Pi),
# cross-built with g++-arm-linux-gnueabihf; the tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KVR_TRIPLE arm-linux-gnueabihf)
set(KVR_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
