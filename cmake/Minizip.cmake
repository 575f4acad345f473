# minizip (zip.c, unzip.c, ioapi.c) built from zlib's own contrib/minizip.
#
# The sources are never kept in the repository: by default they are fetched
# at configure time into the build tree from the source of the zlib release
# the machine has. MINIZIP_SOURCE_DIR points the build at another copy of the
# same sources instead.
#
# zlib's unzip.c forces NOUNCRYPT on, which compiles traditional decryption
# out; the copy we compile has that line taken out so encrypted entries open.
# zip.c gets one edit too (below).

set(MINIZIP_SOURCE_DIR "" CACHE PATH "Folder holding zlib's contrib/minizip sources (zip.c, unzip.c, ioapi.c); empty fetches them")

if(NOT MINIZIP_SOURCE_DIR)
  set(_zlib_src "${CMAKE_BINARY_DIR}/_deps/zlib-src")
  if(NOT EXISTS "${_zlib_src}/contrib/minizip/unzip.c")
    message(STATUS "Fetching zlib's source into ${_zlib_src}")
    execute_process(
      COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/fetch-zlib-source.sh" "${_zlib_src}"
      RESULT_VARIABLE _fetch_result)
    if(NOT _fetch_result EQUAL 0)
      message(FATAL_ERROR "Could not fetch zlib's source; set MINIZIP_SOURCE_DIR to a copy of contrib/minizip")
    endif()
  endif()
  set(MINIZIP_SOURCE_DIR "${_zlib_src}/contrib/minizip" CACHE PATH "" FORCE)
endif()

foreach(_f zip.c unzip.c ioapi.c ioapi.h zip.h unzip.h crypt.h)
  if(NOT EXISTS "${MINIZIP_SOURCE_DIR}/${_f}")
    message(FATAL_ERROR "MINIZIP_SOURCE_DIR=${MINIZIP_SOURCE_DIR} has no ${_f}")
  endif()
endforeach()

set(_mz_gen "${CMAKE_BINARY_DIR}/_deps/minizip")
file(MAKE_DIRECTORY "${_mz_gen}")
file(READ "${MINIZIP_SOURCE_DIR}/unzip.c" _unzip_c)
string(REGEX REPLACE "#ifndef NOUNCRYPT[ \t\r\n]+#[ \t]*define NOUNCRYPT[ \t\r\n]+#endif" "/* decryption enabled by the build */" _unzip_c_crypt "${_unzip_c}")
if(_unzip_c_crypt STREQUAL _unzip_c)
  message(FATAL_ERROR "unzip.c in ${MINIZIP_SOURCE_DIR} does not force NOUNCRYPT the way the build expects")
endif()
file(WRITE "${_mz_gen}/unzip.c.new" "${_unzip_c_crypt}")
configure_file("${_mz_gen}/unzip.c.new" "${_mz_gen}/unzip.c" COPYONLY)

# zip.c sets the central record's "version made by" to 45 when an entry
# outgrows 32-bit sizes or offsets, and so loses the host byte the caller
# gave (readers then no longer restore Unix modes). The copy we compile sets
# only the version byte.
file(READ "${MINIZIP_SOURCE_DIR}/zip.c" _zip_c)
string(REPLACE "zip64local_putValue_inmemory(zi->ci.central_header+4,(uLong)45,2);"
               "zi->ci.central_header[4] = 45; /* version made by; the host byte stays (build) */"
               _zip_c_made_by "${_zip_c}")
if(_zip_c_made_by STREQUAL _zip_c)
  message(FATAL_ERROR "zip.c in ${MINIZIP_SOURCE_DIR} does not set the zip64 version made by the way the build expects")
endif()
file(WRITE "${_mz_gen}/zip.c.new" "${_zip_c_made_by}")
configure_file("${_mz_gen}/zip.c.new" "${_mz_gen}/zip.c" COPYONLY)

set(_mz_sources "${_mz_gen}/zip.c" "${_mz_gen}/unzip.c" "${MINIZIP_SOURCE_DIR}/ioapi.c")
if(WIN32)
  list(APPEND _mz_sources "${MINIZIP_SOURCE_DIR}/iowin32.c")
endif()
add_library(minizip STATIC ${_mz_sources})
target_include_directories(minizip SYSTEM PUBLIC "${MINIZIP_SOURCE_DIR}")
target_link_libraries(minizip PUBLIC ZLIB::ZLIB)
set_target_properties(minizip PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
# Third-party code: keep its warnings out of ours.
target_compile_options(minizip PRIVATE -w)
if(NOT WIN32)
  target_compile_definitions(minizip PRIVATE _FILE_OFFSET_BITS=64 _LARGEFILE64_SOURCE=1)
endif()
