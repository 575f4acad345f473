# libdeflate, compiled from Debian's source package into a static library
# that every build links in (no run-time dependency for users). Its 1.14
# release builds with a plain Makefile only, so its lib/*.c and CPU folders
# are compiled here, with its symbols hidden.
#
# The sources are never kept in the repository: by default they are fetched
# at configure time into the build tree, as zlib's are. LIBDEFLATE_SOURCE_DIR
# points the build at another copy of the same sources instead. The cross
# builds use this file as it is.

include(${CMAKE_CURRENT_LIST_DIR}/DebianSource.cmake)

set(LIBDEFLATE_SOURCE_DIR "" CACHE PATH "Folder holding libdeflate's sources (libdeflate.h, lib/); empty fetches them")

if(NOT LIBDEFLATE_SOURCE_DIR)
  kvr_fetch_debian_source(_ld_src libdeflate libdeflate.h LIBDEFLATE_SOURCE_DIR)
  set(LIBDEFLATE_SOURCE_DIR "${_ld_src}" CACHE PATH "" FORCE)
endif()

set(_ld_sources adler32.c crc32.c deflate_compress.c deflate_decompress.c gzip_compress.c gzip_decompress.c
  utils.c zlib_compress.c zlib_decompress.c x86/cpu_features.c arm/cpu_features.c)
list(TRANSFORM _ld_sources PREPEND "${LIBDEFLATE_SOURCE_DIR}/lib/")
kvr_require_sources(libdeflate "${LIBDEFLATE_SOURCE_DIR}" ${_ld_sources} "${LIBDEFLATE_SOURCE_DIR}/libdeflate.h")

add_library(libdeflate_static STATIC ${_ld_sources})
target_include_directories(libdeflate_static SYSTEM PUBLIC "${LIBDEFLATE_SOURCE_DIR}")
set_target_properties(libdeflate_static PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
# Optimised in every build type, as its own Makefile builds it: a sanitizer
# build checks our code, not libdeflate's vector routines.
target_compile_options(libdeflate_static PRIVATE -O2 -w)
