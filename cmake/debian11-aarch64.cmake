# Linux arm64 as it ships: the cross toolchain of aarch64-linux-gnu.cmake, with bullseye's
# compiler and target libraries in the Debian 11 root.
include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/debian11.cmake)
