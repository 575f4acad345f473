# zlib for the Windows build, compiled from the same zlib source as minizip.
#
# The cross toolchain's prebuilt zlib keeps file offsets in a 32-bit long
# (zconf.h gives GNU compilers on Windows no 64-bit z_off64_t), so the gzip
# layer's positions wrap past 2 GiB. Built here with a 64-bit z_off_t, which
# our code sees too through the same definition.
get_filename_component(ZLIB_SOURCE_DIR "${MINIZIP_SOURCE_DIR}/../.." ABSOLUTE)
set(_zlib_sources adler32.c compress.c crc32.c deflate.c gzclose.c gzlib.c gzread.c gzwrite.c infback.c
  inffast.c inflate.c inftrees.c trees.c uncompr.c zutil.c)
list(TRANSFORM _zlib_sources PREPEND "${ZLIB_SOURCE_DIR}/")
kvr_require_sources(zlib "${ZLIB_SOURCE_DIR}" ${_zlib_sources} "${ZLIB_SOURCE_DIR}/zconf.h" "${ZLIB_SOURCE_DIR}/zlib.h")
add_library(zlib_static STATIC ${_zlib_sources})
target_include_directories(zlib_static SYSTEM PUBLIC "${ZLIB_SOURCE_DIR}")
target_compile_definitions(zlib_static PUBLIC z_off_t=__int64)
target_compile_options(zlib_static PRIVATE -w)
add_library(ZLIB::ZLIB ALIAS zlib_static)
