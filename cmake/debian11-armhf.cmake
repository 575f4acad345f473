# Linux ARM as it ships: the cross toolchain of arm-linux-gnueabihf.cmake, with bullseye's
# compiler and target libraries in the Debian 11 root.
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-gnueabihf.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/debian11.cmake)
