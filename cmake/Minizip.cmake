# minizip (zip.c, unzip.c, ioapi.c) built from zlib's own contrib/minizip.
#
# The sources are never kept in the repository: by default they are fetched
# at configure time into the build tree from the source of the zlib release
# the machine has. MINIZIP_SOURCE_DIR points the build at another copy of the
# same sources instead.
#
# The copies we compile are edited in the build tree:
# - zlib's unzip.c forces NOUNCRYPT on, which compiles traditional decryption
#   out; that line is taken out so encrypted entries open;
# - unzip.c and zip.c find the end records and walk the central directory
#   to count its entries, and unzip.c refuses overlapping entries, through
#   libext/minizip/records.c (its header says what minizip's own code gets
#   wrong);
# - unzip.c answers the current entry's record from what it already read,
#   and lets our reader decode an entry whole (below);
# - zip.c keeps the host byte of "version made by" in zip64 entries, and lets
#   our writer hand an entry deflated elsewhere to minizip (below).
# Each edit names the exact text it replaces, and the build stops when that
# text is not there exactly once: a different copy of the sources is never
# compiled half-edited.

include(${CMAKE_CURRENT_LIST_DIR}/DebianSource.cmake)

set(MINIZIP_SOURCE_DIR "" CACHE PATH "Folder holding zlib's contrib/minizip sources (zip.c, unzip.c, ioapi.c); empty fetches them")

if(NOT MINIZIP_SOURCE_DIR)
  kvr_fetch_debian_source(_zlib_src zlib contrib/minizip/unzip.c MINIZIP_SOURCE_DIR)
  set(MINIZIP_SOURCE_DIR "${_zlib_src}/contrib/minizip" CACHE PATH "" FORCE)
endif()

foreach(_f zip.c unzip.c ioapi.c ioapi.h zip.h unzip.h crypt.h)
  if(NOT EXISTS "${MINIZIP_SOURCE_DIR}/${_f}")
    message(FATAL_ERROR "MINIZIP_SOURCE_DIR=${MINIZIP_SOURCE_DIR} has no ${_f}")
  endif()
endforeach()

set(_mz_gen "${CMAKE_BINARY_DIR}/_deps/minizip")
file(MAKE_DIRECTORY "${_mz_gen}")

# Replaces the one occurrence of `old` in the variable named `var` (text of
# minizip's `file`) with `new`; stops the build when it occurs other than once.
function(minizip_edit var file old new)
  string(FIND "${${var}}" "${old}" _first)
  string(FIND "${${var}}" "${old}" _last REVERSE)
  if(_first EQUAL -1)
    message(FATAL_ERROR "${file} in ${MINIZIP_SOURCE_DIR} does not hold the text the build edits:\n${old}")
  endif()
  if(NOT _first EQUAL _last)
    message(FATAL_ERROR "${file} in ${MINIZIP_SOURCE_DIR} holds the text the build edits more than once:\n${old}")
  endif()
  string(REPLACE "${old}" "${new}" _edited "${${var}}")
  set(${var} "${_edited}" PARENT_SCOPE)
endfunction()

# Writes the edited text of `file` into the build tree, touching the copy
# only when its text changed.
function(minizip_write file text)
  file(WRITE "${_mz_gen}/${file}.new" "${text}")
  configure_file("${_mz_gen}/${file}.new" "${_mz_gen}/${file}" COPYONLY)
endfunction()

file(READ "${MINIZIP_SOURCE_DIR}/unzip.c" _unzip_c)
string(REGEX REPLACE "#ifndef NOUNCRYPT[ \t\r\n]+#[ \t]*define NOUNCRYPT[ \t\r\n]+#endif" "/* decryption enabled by the build */" _unzip_c_crypt "${_unzip_c}")
if(_unzip_c_crypt STREQUAL _unzip_c)
  message(FATAL_ERROR "unzip.c in ${MINIZIP_SOURCE_DIR} does not force NOUNCRYPT the way the build expects")
endif()
set(_unzip_c "${_unzip_c_crypt}")
minizip_edit(_unzip_c unzip.c [[#include "unzip.h"
]] [[#include "unzip.h"
#include "libext/minizip/records.h"
]])
# The handle keeps the end record's place (the comment follows it, also in a
# zip64 archive) and what the walk of the directory found.
minizip_edit(_unzip_c unzip.c [[
    int isZip64;

#    ifndef NOUNCRYPT
    unsigned long keys[3];     /* keys defining the pseudo-random sequence */]] [[
    int isZip64;
    ZPOS64_T end_record_pos;   /* the end-of-central-directory record; the comment follows it */
    kvr_directory* directory;  /* where the entries stand, to refuse overlapping ones */

#    ifndef NOUNCRYPT
    unsigned long keys[3];     /* keys defining the pseudo-random sequence */]])
minizip_edit(_unzip_c unzip.c [[
    int err=UNZ_OK;

    if (unz_copyright[0]!=' ')
        return NULL;]] [[
    int err=UNZ_OK;
    kvr_end_records records;

    if (unz_copyright[0]!=' ')
        return NULL;]])
minizip_edit(_unzip_c unzip.c [[
    central_pos = unz64local_SearchCentralDir64(&us.z_filefunc,us.filestream);
    if (central_pos)]] [[
    kvr_find_end_records(&us.z_filefunc,us.filestream,&records);
    us.end_record_pos = records.end_record;
    central_pos = records.zip64_record;
    if (central_pos)]])
minizip_edit(_unzip_c unzip.c [[
        us.gi.size_comment = 0;
]] [[
        us.gi.size_comment = records.comment_size;
]])
minizip_edit(_unzip_c unzip.c [[
        central_pos = unz64local_SearchCentralDir(&us.z_filefunc,us.filestream);
]] [[
        central_pos = records.end_record;
]])
minizip_edit(_unzip_c unzip.c [[
    us.pfile_in_zip_read = NULL;
    us.encrypted = 0;
]] [[
    us.pfile_in_zip_read = NULL;
    us.encrypted = 0;
    if (kvr_walk_directory(&us.z_filefunc, us.filestream, us.byte_before_the_zipfile, us.offset_central_dir,
                           us.size_central_dir, &us.gi.number_entry, &us.directory) != 0)
    {
        ZCLOSE64(us.z_filefunc, us.filestream);
        return NULL;
    }
]])
minizip_edit(_unzip_c unzip.c [[
        *s=us;
        unzGoToFirstFile((unzFile)s);
    }
]] [[
        *s=us;
        unzGoToFirstFile((unzFile)s);
    }
    else
        kvr_free_directory(us.directory);
]])
minizip_edit(_unzip_c unzip.c [[
    ZCLOSE64(s->z_filefunc, s->filestream);
    TRYFREE(s);
    return UNZ_OK;]] [[
    ZCLOSE64(s->z_filefunc, s->filestream);
    kvr_free_directory(s->directory);
    TRYFREE(s);
    return UNZ_OK;]])
minizip_edit(_unzip_c unzip.c [[
    if (unz64local_CheckCurrentFileCoherencyHeader(s,&iSizeVar, &offset_local_extrafield,&size_local_extrafield)!=UNZ_OK)
        return UNZ_BADZIPFILE;
]] [[
    if (unz64local_CheckCurrentFileCoherencyHeader(s,&iSizeVar, &offset_local_extrafield,&size_local_extrafield)!=UNZ_OK)
        return UNZ_BADZIPFILE;

    if (kvr_entry_overlaps(s->directory, s->cur_file_info_internal.offset_curfile, SIZEZIPLOCALHEADER + iSizeVar,
                           s->cur_file_info.compressed_size))
        return UNZ_BADZIPFILE;
]])
minizip_edit(_unzip_c unzip.c [[s->central_pos+22]] [[s->end_record_pos+22]])
# A raw entry's CRC-32 is never checked: it is not computed either.
minizip_edit(_unzip_c unzip.c [[
            pfile_in_zip_read_info->crc32 = crc32(pfile_in_zip_read_info->crc32,
                                pfile_in_zip_read_info->stream.next_out,
                                uDoCopy);]] [[
            if (!pfile_in_zip_read_info->raw) /* (build) */
            pfile_in_zip_read_info->crc32 = crc32(pfile_in_zip_read_info->crc32,
                                pfile_in_zip_read_info->stream.next_out,
                                uDoCopy);]])
# A stored or raw entry's bytes are copied one at a time; the copy we compile
# copies them in one step (the caller's buffer and minizip's never overlap).
minizip_edit(_unzip_c unzip.c [[
            for (i=0;i<uDoCopy;i++)
                *(pfile_in_zip_read_info->stream.next_out+i) =
                        *(pfile_in_zip_read_info->stream.next_in+i);
]] [[
            (void)i;
            memcpy(pfile_in_zip_read_info->stream.next_out, pfile_in_zip_read_info->stream.next_in, uDoCopy); /* (build) */
]])
# The 12-byte encryption header is part of the entry's compressed size, but
# minizip, having read it, still counts it into the data left to read: a raw
# read of an encrypted entry then delivered 12 bytes from beyond it.
minizip_edit(_unzip_c unzip.c [[
        s->pfile_in_zip_read->pos_in_zipfile+=12;
        s->encrypted=1;
]] [[
        s->pfile_in_zip_read->pos_in_zipfile+=12;
        if (s->pfile_in_zip_read->rest_read_compressed < 12)
        {
            unzCloseCurrentFile(file);
            return UNZ_BADZIPFILE;
        }
        s->pfile_in_zip_read->rest_read_compressed-=12;
        s->encrypted=1;
]])
minizip_edit(_unzip_c unzip.c [[
    if (s->gi.number_entry != 0xffff)    /* 2^16 files overflow hack */
      if (s->num_file+1==s->gi.number_entry)
        return UNZ_END_OF_LIST_OF_FILE;]] [[
    if (s->gi.number_entry != 0xffff || kvr_directory_counted(s->directory))    /* 2^16 files overflow hack */
      if (s->num_file+1==s->gi.number_entry)
        return UNZ_END_OF_LIST_OF_FILE;]])
# The numbers in the records are read one byte per read through the archive
# source, each read three calls deep; the copy we compile reads each number
# in one read, with the same answers when the bytes run out.
minizip_edit(_unzip_c unzip.c [[
local int unz64local_getShort (const zlib_filefunc64_32_def* pzlib_filefunc_def,
                             voidpf filestream,
                             uLong *pX)
{
    uLong x ;
    int i = 0;
    int err;

    err = unz64local_getByte(pzlib_filefunc_def,filestream,&i);
    x = (uLong)i;

    if (err==UNZ_OK)
        err = unz64local_getByte(pzlib_filefunc_def,filestream,&i);
    x |= ((uLong)i)<<8;

    if (err==UNZ_OK)
        *pX = x;
    else
        *pX = 0;
    return err;
}

local int unz64local_getLong OF((
    const zlib_filefunc64_32_def* pzlib_filefunc_def,
    voidpf filestream,
    uLong *pX));

local int unz64local_getLong (const zlib_filefunc64_32_def* pzlib_filefunc_def,
                            voidpf filestream,
                            uLong *pX)
{
    uLong x ;
    int i = 0;
    int err;

    err = unz64local_getByte(pzlib_filefunc_def,filestream,&i);
    x = (uLong)i;

    if (err==UNZ_OK)
        err = unz64local_getByte(pzlib_filefunc_def,filestream,&i);
    x |= ((uLong)i)<<8;

    if (err==UNZ_OK)
        err = unz64local_getByte(pzlib_filefunc_def,filestream,&i);
    x |= ((uLong)i)<<16;

    if (err==UNZ_OK)
        err = unz64local_getByte(pzlib_filefunc_def,filestream,&i);
    x += ((uLong)i)<<24;

    if (err==UNZ_OK)
        *pX = x;
    else
        *pX = 0;
    return err;
}

local int unz64local_getLong64 OF((
    const zlib_filefunc64_32_def* pzlib_filefunc_def,
    voidpf filestream,
    ZPOS64_T *pX));


local int unz64local_getLong64 (const zlib_filefunc64_32_def* pzlib_filefunc_def,
                            voidpf filestream,
                            ZPOS64_T *pX)
{
    ZPOS64_T x ;
    int i = 0;
    int err;

    err = unz64local_getByte(pzlib_filefunc_def,filestream,&i);
    x = (ZPOS64_T)i;

    if (err==UNZ_OK)
        err = unz64local_getByte(pzlib_filefunc_def,filestream,&i);
    x |= ((ZPOS64_T)i)<<8;

    if (err==UNZ_OK)
        err = unz64local_getByte(pzlib_filefunc_def,filestream,&i);
    x |= ((ZPOS64_T)i)<<16;

    if (err==UNZ_OK)
        err = unz64local_getByte(pzlib_filefunc_def,filestream,&i);
    x |= ((ZPOS64_T)i)<<24;

    if (err==UNZ_OK)
        err = unz64local_getByte(pzlib_filefunc_def,filestream,&i);
    x |= ((ZPOS64_T)i)<<32;

    if (err==UNZ_OK)
        err = unz64local_getByte(pzlib_filefunc_def,filestream,&i);
    x |= ((ZPOS64_T)i)<<40;

    if (err==UNZ_OK)
        err = unz64local_getByte(pzlib_filefunc_def,filestream,&i);
    x |= ((ZPOS64_T)i)<<48;

    if (err==UNZ_OK)
        err = unz64local_getByte(pzlib_filefunc_def,filestream,&i);
    x |= ((ZPOS64_T)i)<<56;

    if (err==UNZ_OK)
        *pX = x;
    else
        *pX = 0;
    return err;
}
]] [[
/* (build) n bytes in LSB order, in one read */
local int kvr_get_lsb(const zlib_filefunc64_32_def* pzlib_filefunc_def, voidpf filestream, int n, ZPOS64_T *pX)
{
    unsigned char c[8];
    ZPOS64_T x = 0;
    int i;
    if ((int)ZREAD64(*pzlib_filefunc_def,filestream,c,(uLong)n) != n)
    {
        *pX = 0;
        return ZERROR64(*pzlib_filefunc_def,filestream) ? UNZ_ERRNO : UNZ_EOF;
    }
    for (i = n - 1; i >= 0; i--)
        x = (x << 8) | c[i];
    *pX = x;
    return UNZ_OK;
}

local int unz64local_getShort (const zlib_filefunc64_32_def* pzlib_filefunc_def,
                             voidpf filestream,
                             uLong *pX)
{
    ZPOS64_T x;
    int err = kvr_get_lsb(pzlib_filefunc_def, filestream, 2, &x);
    *pX = (uLong)x;
    return err;
}

local int unz64local_getLong OF((
    const zlib_filefunc64_32_def* pzlib_filefunc_def,
    voidpf filestream,
    uLong *pX));

local int unz64local_getLong (const zlib_filefunc64_32_def* pzlib_filefunc_def,
                            voidpf filestream,
                            uLong *pX)
{
    ZPOS64_T x;
    int err = kvr_get_lsb(pzlib_filefunc_def, filestream, 4, &x);
    *pX = (uLong)x;
    return err;
}

local int unz64local_getLong64 OF((
    const zlib_filefunc64_32_def* pzlib_filefunc_def,
    voidpf filestream,
    ZPOS64_T *pX));


local int unz64local_getLong64 (const zlib_filefunc64_32_def* pzlib_filefunc_def,
                            voidpf filestream,
                            ZPOS64_T *pX)
{
    return kvr_get_lsb(pzlib_filefunc_def, filestream, 8, pX);
}
]])
# Reading an entry whole, outside minizip's own loop: the reader takes the
# data's place and sizes from the open entry, decodes it itself, and then has
# the entry read to its end with the CRC-32 it computed, for the check at
# close. The current entry's record, as the last move through the directory
# read it, is answered without reading it again.
string(APPEND _unzip_c [[

/* Additions by the build (declared in libext/minizip/records.h). */
int kvr_current_file_info(unzFile file, unz_file_info64* info)
{
    unz64_s* s = (unz64_s*)file;
    if (s == NULL || !s->current_file_ok)
        return unzGetCurrentFileInfo64(file, info, NULL, 0, NULL, 0, NULL, 0);
    if (info != NULL)
        *info = s->cur_file_info;
    return UNZ_OK;
}

local file_in_zip64_read_info_s* kvr_untouched_entry(unz64_s* s)
{
    file_in_zip64_read_info_s* p;
    if (s == NULL)
        return NULL;
    p = s->pfile_in_zip_read;
    if (p == NULL || p->read_buffer == NULL || p->raw || s->encrypted ||
        p->compression_method != Z_DEFLATED || p->stream_initialised != Z_DEFLATED ||
        p->total_out_64 != 0 || p->stream.avail_in != 0 ||
        p->rest_read_compressed != s->cur_file_info.compressed_size ||
        p->rest_read_uncompressed != s->cur_file_info.uncompressed_size)
        return NULL;
    return p;
}

int kvr_whole_entry(unzFile file, kvr_entry_data* data)
{
    file_in_zip64_read_info_s* p = kvr_untouched_entry((unz64_s*)file);
    if (p == NULL)
        return 0;
    data->position = p->pos_in_zipfile + p->byte_before_the_zipfile;
    data->compressed = p->rest_read_compressed;
    data->uncompressed = p->rest_read_uncompressed;
    data->crc = p->crc32_wait;
    return 1;
}

int kvr_finish_entry(unzFile file, uLong crc)
{
    file_in_zip64_read_info_s* p = kvr_untouched_entry((unz64_s*)file);
    if (p == NULL)
        return UNZ_PARAMERROR;
    p->pos_in_zipfile += p->rest_read_compressed;
    p->stream.total_in += (uLong)p->rest_read_compressed;
    p->rest_read_compressed = 0;
    p->total_out_64 += p->rest_read_uncompressed;
    p->stream.total_out += (uLong)p->rest_read_uncompressed;
    p->rest_read_uncompressed = 0;
    p->crc32 = crc;
    return UNZ_OK;
}
]])
minizip_write(unzip.c "${_unzip_c}")

file(READ "${MINIZIP_SOURCE_DIR}/zip.c" _zip_c)
minizip_edit(_zip_c zip.c [[#include "zip.h"
]] [[#include "zip.h"
#include "libext/minizip/records.h"
]])
minizip_edit(_zip_c zip.c [[
  int hasZIP64Record = 0;

  // check first if we find a ZIP64 record
  central_pos = zip64local_SearchCentralDir64(&pziinit->z_filefunc,pziinit->filestream);]] [[
  int hasZIP64Record = 0;
  kvr_end_records records;

  // check first if we find a ZIP64 record
  kvr_find_end_records(&pziinit->z_filefunc,pziinit->filestream,&records);
  central_pos = records.zip64_record;]])
minizip_edit(_zip_c zip.c [[
    central_pos = zip64local_SearchCentralDir(&pziinit->z_filefunc,pziinit->filestream);
]] [[
    central_pos = records.end_record;
]])
# The comment of a zip64 archive follows its classic end record, and is kept
# when entries are added.
minizip_edit(_zip_c zip.c [[
    // TODO..
    // read the comment from the standard central header.
    size_comment = 0;
]] [[
    size_comment = records.comment_size;
    if (ZSEEK64(pziinit->z_filefunc, pziinit->filestream, records.end_record + 22, ZLIB_FILEFUNC_SEEK_SET) != 0)
      err=ZIP_ERRNO;
]])
# zip.c sets the central record's "version made by" to 45 when an entry
# outgrows 32-bit sizes or offsets, and so loses the host byte the caller
# gave (readers then no longer restore Unix modes). The copy we compile sets
# only the version byte.
# A raw entry is closed with the CRC-32 its caller gives: the one of the
# bytes written is not computed.
minizip_edit(_zip_c zip.c [[
    zi->ci.crc32 = crc32(zi->ci.crc32,buf,(uInt)len);]] [[
    if (!zi->ci.raw) /* (build) */
        zi->ci.crc32 = crc32(zi->ci.crc32,buf,(uInt)len);]])
# A stored or raw entry's bytes, and each central record, are copied one at a
# time; the copy we compile copies them in one step (never overlapping).
minizip_edit(_zip_c zip.c [[
              for (i = 0; i < copy_this; i++)
                  *(((char*)zi->ci.stream.next_out)+i) =
                      *(((const char*)zi->ci.stream.next_in)+i);
]] [[
              (void)i;
              memcpy(zi->ci.stream.next_out, zi->ci.stream.next_in, copy_this); /* (build) */
]])
minizip_edit(_zip_c zip.c [[
        for (i=0;i<copy_this;i++)
            *(to_copy+i)=*(from_copy+i);
]] [[
        (void)i;
        memcpy(to_copy, from_copy, copy_this); /* (build) */
]])
minizip_edit(_zip_c zip.c [[zip64local_putValue_inmemory(zi->ci.central_header+4,(uLong)45,2);]]
             [[zi->ci.central_header[4] = 45; /* version made by; the host byte stays (build) */]])
# zip.c counts an entry whose close failed before its central record was
# kept, so the end record would promise one record more than the directory
# holds. The copy we compile counts an entry together with its record.
minizip_edit(_zip_c zip.c [[
        err = add_data_in_datablock(&zi->central_dir, zi->ci.central_header, (uLong)zi->ci.size_centralheader);
]] [[
    {
        err = add_data_in_datablock(&zi->central_dir, zi->ci.central_header, (uLong)zi->ci.size_centralheader);
        if (err==ZIP_OK)
            zi->number_entry ++; /* counted with its record (build) */
    }
]])
minizip_edit(_zip_c zip.c [[
    zi->number_entry ++;
    zi->in_opened_file_inzip = 0;
]] [[
    zi->in_opened_file_inzip = 0;
]])
# Entries are added after every entry the old directory holds, and the new
# end records count them all, also when the old 16-bit count had wrapped.
minizip_edit(_zip_c zip.c [[
  pziinit->begin_pos = byte_before_the_zipfile;
  pziinit->number_entry = number_entry_CD;
]] [[
  pziinit->begin_pos = byte_before_the_zipfile;
  pziinit->number_entry = number_entry_CD;
  if ((err==ZIP_OK) && kvr_walk_directory(&pziinit->z_filefunc, pziinit->filestream, byte_before_the_zipfile,
                                          offset_central_dir, size_central_dir, &pziinit->number_entry, NULL) != 0)
    err=ZIP_INTERNALERROR;
]])
# An entry opened to be deflated by minizip can take data deflated elsewhere
# instead, as long as minizip has deflated nothing of it yet: its local
# header is the same either way. It is then closed as a raw entry, and the
# text flag the central record gets from the deflate stream's data type is
# set from the deflate that did the work.
string(APPEND _zip_c [[

/* Additions by the build (declared in libext/minizip/records.h). */
int kvr_zip_entry_raw(zipFile file)
{
    zip64_internal* zi = (zip64_internal*)file;
    if (zi == NULL || zi->in_opened_file_inzip == 0 || zi->ci.raw || zi->ci.method != Z_DEFLATED ||
        zi->ci.encrypt || zi->ci.stream_initialised != Z_DEFLATED || zi->ci.totalUncompressedData != 0 ||
        zi->ci.stream.total_in != 0 || zi->ci.pos_in_buffered_data != 0)
        return ZIP_PARAMERROR;
    deflateEnd(&zi->ci.stream);
    zi->ci.stream_initialised = 0;
    zi->ci.raw = 1;
    zi->ci.stream.data_type = Z_BINARY;
    return ZIP_OK;
}

int kvr_zip_entry_data_type(zipFile file, int data_type)
{
    zip64_internal* zi = (zip64_internal*)file;
    if (zi == NULL || zi->in_opened_file_inzip == 0)
        return ZIP_PARAMERROR;
    zi->ci.stream.data_type = data_type;
    return ZIP_OK;
}
]])
minizip_write(zip.c "${_zip_c}")

set(_mz_sources "${_mz_gen}/zip.c" "${_mz_gen}/unzip.c" "${MINIZIP_SOURCE_DIR}/ioapi.c")
if(WIN32)
  list(APPEND _mz_sources "${MINIZIP_SOURCE_DIR}/iowin32.c")
endif()
get_filename_component(_kvr_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
add_library(minizip STATIC ${_mz_sources} "${_kvr_root}/libext/minizip/records.c")
target_include_directories(minizip SYSTEM PUBLIC "${MINIZIP_SOURCE_DIR}")
target_include_directories(minizip PRIVATE "${_kvr_root}")
target_link_libraries(minizip PUBLIC ZLIB::ZLIB)
set_target_properties(minizip PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
# Third-party code: keep its warnings out of ours.
set_source_files_properties(${_mz_sources} PROPERTIES COMPILE_OPTIONS -w)
set_source_files_properties("${_kvr_root}/libext/minizip/records.c" PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra")
if(NOT WIN32)
  target_compile_definitions(minizip PRIVATE _FILE_OFFSET_BITS=64 _LARGEFILE64_SOURCE=1)
endif()
