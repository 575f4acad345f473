/* The archive's end records and central directory as minizip 1.1 should
 * read them, compiled into minizip itself: the build edits unzip.c and zip.c
 * to call these instead of their own searches (cmake/Minizip.cmake).
 *
 * What minizip gets wrong, and these routines do instead:
 *
 * - it looks for the end-of-central-directory record in the last 65,535
 *   bytes, but the record is 22 bytes plus a comment of up to 65,535: an
 *   archive with a comment of 65,514 bytes or more is not found;
 * - it looks for the zip64 locator anywhere in the tail and then trusts the
 *   offset the locator gives; with bytes in front of the archive (a
 *   self-extractor stub) that offset points into the stub and the archive is
 *   refused. The locator stands just before the end record, and the zip64
 *   record just before the locator;
 * - it never reads the comment of an archive with zip64 end records;
 * - it takes the entry count of the end record as the truth: a 16-bit count
 *   that wrapped (70,000 entries written without zip64 records) hides all
 *   entries past it. The directory's size and offset say where it ends.
 *   (For a count of 65,535 it walks past the last entry instead, taking that
 *   count for one that may have wrapped, and ends the list with an error);
 * - it opens an entry whose data overlaps another entry's, or the central
 *   directory: a few kilobytes of overlapping entries can then extract to
 *   gigabytes.
 *
 * Positions are those of the source minizip reads through; offsets taken
 * from the records are relative to the start of the archive, which begins
 * `before` bytes into the source. */
#ifndef KVR_LIBEXT_MINIZIP_RECORDS_H
#define KVR_LIBEXT_MINIZIP_RECORDS_H

#include "ioapi.h"
#include "unzip.h"
#include "zip.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where an archive's end records stand in its source. */
typedef struct {
    ZPOS64_T end_record;   /* the end-of-central-directory record; 0 when none is found */
    ZPOS64_T zip64_record; /* the zip64 end record that the locator before it leads to; 0 when none */
    uLong comment_size;    /* the comment length the end record gives; 0 without a record */
} kvr_end_records;

/* Finds the last end-of-central-directory record that fits in the source,
 * within the 22 + 65,535 bytes before its end, and the zip64 end record: the
 * locator must stand just before the end record and name disk 0 of 1; the
 * zip64 record is taken where the locator's offset points when its
 * signature is there, else just before the locator (the offset counted from
 * the start of an archive that has bytes in front of it). A record at source
 * position 0 counts as not found, as for minizip. The source position is
 * left anywhere. */
void kvr_find_end_records(const zlib_filefunc64_32_def* source, voidpf stream, kvr_end_records* records);

/* What an open archive keeps of its central directory: where each entry's
 * local header stands and how far its data at least reaches. */
typedef struct kvr_directory kvr_directory;

/* Walks the central directory of `size` bytes at `offset` (relative to the
 * archive, which starts `before` bytes into the source), header by header,
 * reading it in large pieces. When every header has its signature and the
 * last one ends exactly where the directory ends, *entries becomes the
 * number of headers; otherwise *entries is left as it is (the walk stops at
 * the first header that is not one, and what was walked is kept). On success
 * *directory receives what the walk found, for kvr_entry_overlaps, and 0 is
 * returned; -1 when memory ran out (then *directory is null). A null
 * `directory` only counts. The source position is left anywhere. */
int kvr_walk_directory(const zlib_filefunc64_32_def* source, voidpf stream, ZPOS64_T before, ZPOS64_T offset,
                       ZPOS64_T size, ZPOS64_T* entries, kvr_directory** directory);

/* 1 when the entry whose local header stands at `header` (relative to the
 * archive), is `header_size` bytes long (name and extra field included) and
 * is followed by `data_size` bytes of data, shares bytes with another
 * entry's local header or data, or with the central directory; else 0.
 * Another entry's data is taken to reach at least its central size past its
 * header and name, so an archive whose entries lie one after the other is
 * never refused. A null `directory` gives 0. */
int kvr_entry_overlaps(const kvr_directory* directory, ZPOS64_T header, uLong header_size, ZPOS64_T data_size);

/* 1 when the walk reached the directory's end, so that the entry count is
 * the number of headers it holds; else 0 (also for null). */
int kvr_directory_counted(const kvr_directory* directory);

void kvr_free_directory(kvr_directory* directory);

/* Compiled into unzip.c, whose handle they read (unzFile is that handle). */

/* The current entry's record as the last move to it read it (what
 * unzGetCurrentFileInfo64 gives without its texts), without reading the
 * directory again; with no valid current entry, unzGetCurrentFileInfo64's
 * answer. */
int kvr_current_file_info(unzFile file, unz_file_info64* info);

/* The data of the entry open for reading, as minizip would read it. */
typedef struct {
    ZPOS64_T position;     /* where it starts in the source, as minizip sees it */
    ZPOS64_T compressed;   /* bytes of deflated data */
    ZPOS64_T uncompressed; /* bytes it is to give */
    uLong crc;             /* the CRC-32 it is to have */
} kvr_entry_data;

/* 1 with *data filled when the open entry is deflated, opened for
 * decompression, not encrypted, and nothing has been read from it yet;
 * else 0. */
int kvr_whole_entry(unzFile file, kvr_entry_data* data);

/* For such an entry whose data the caller decoded itself: the entry reads as
 * finished, every byte given, with `crc` as the CRC-32 of what was given,
 * which the close compares with the one expected. -102 when the entry is not
 * such an entry (then nothing changes). */
int kvr_finish_entry(unzFile file, uLong crc);

/* Compiled into zip.c, whose handle they read (zipFile is that handle). */

/* Makes the open entry, opened deflated, unencrypted and not raw, a raw
 * entry before minizip has deflated any of it: its data is then written as
 * given and it is closed with zipCloseFileInZipRaw64. Its local header stays
 * as written. -102 (nothing changes) for any other entry, or none. */
int kvr_zip_entry_raw(zipFile file);

/* The data type (Z_TEXT or Z_BINARY) the close of the open entry records, as
 * its own deflate would have found it: Z_TEXT sets the central record's text
 * flag. -102 when no entry is open. */
int kvr_zip_entry_data_type(zipFile file, int data_type);

#ifdef __cplusplus
}
#endif

#endif
