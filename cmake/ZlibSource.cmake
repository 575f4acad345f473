# zlib for the cross-built targets (Windows, and Linux on other processors),
# compiled from the same zlib source as minizip.
#
# The Windows toolchain's prebuilt zlib keeps file offsets in a 32-bit long
# (zconf.h gives GNU compilers on Windows no 64-bit z_off64_t), so the gzip
# layer's positions wrap past 2 GiB; a 32-bit Linux target has the same
# 32-bit long. Built here with a 64-bit z_off_t, which our code sees too
# through the same definition. Linked in statically: the library needs no
# zlib of the system it runs on.
get_filename_component(ZLIB_SOURCE_DIR "${MINIZIP_SOURCE_DIR}/../.." ABSOLUTE)
set(_zlib_sources adler32.c compress.c crc32.c deflate.c gzclose.c gzlib.c gzread.c gzwrite.c infback.c
  inffast.c inflate.c inftrees.c trees.c uncompr.c zutil.c)
list(TRANSFORM _zlib_sources PREPEND "${ZLIB_SOURCE_DIR}/")
kvr_require_sources(zlib "${ZLIB_SOURCE_DIR}" ${_zlib_sources} "${ZLIB_SOURCE_DIR}/zconf.h" "${ZLIB_SOURCE_DIR}/zlib.h")
add_library(zlib_static STATIC ${_zlib_sources})
target_include_directories(zlib_static SYSTEM PUBLIC "${ZLIB_SOURCE_DIR}")
if(WIN32)
  target_compile_definitions(zlib_static PUBLIC z_off_t=__int64)
else()
  # As zlib's configure script finds it on Linux: the gzip layer reads and
  # seeks through unistd.h's descriptors.
  target_compile_definitions(zlib_static PUBLIC "z_off_t=long long" Z_HAVE_UNISTD_H)
endif()
target_compile_options(zlib_static PRIVATE -w)
add_library(ZLIB::ZLIB ALIAS zlib_static)
