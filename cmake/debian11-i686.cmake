# Linux X86 as it ships: the cross toolchain of i686-linux-gnu.cmake, with bullseye's
# compiler and target libraries in the Debian 11 root.
include(${CMAKE_CURRENT_LIST_DIR}/i686-linux-gnu.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/debian11.cmake)
