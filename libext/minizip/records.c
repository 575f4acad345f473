/* The end records and the central directory, read for minizip's unzip.c and
 * zip.c (which the build edits to call these). See records.h for what
 * minizip gets wrong without them. */

#include "libext/minizip/records.h"

#include <stdlib.h>
#include <string.h>

#define END_RECORD_SIZE 22u
#define LONGEST_COMMENT 0xFFFFu
#define LOCATOR_SIZE 20u
#define ZIP64_RECORD_SIZE 56u /* without an extensible data sector */
#define CENTRAL_HEADER_SIZE 46u
#define SEARCH_PIECE 1024u
#define DIRECTORY_PIECE 65536u
#define ALL_ONES_32 0xFFFFFFFFu

static uLong read16(const unsigned char* p) { return (uLong)p[0] | ((uLong)p[1] << 8); }

static uLong read32(const unsigned char* p) { return read16(p) | (read16(p + 2) << 16); }

static ZPOS64_T read64(const unsigned char* p) { return (ZPOS64_T)read32(p) | ((ZPOS64_T)read32(p + 4) << 32); }

static int is_signature(const unsigned char* p, unsigned char third, unsigned char fourth) {
    return p[0] == 0x50 && p[1] == 0x4b && p[2] == third && p[3] == fourth;
}

/* Reads `length` bytes at `position`; 1 when all of them came. */
static int read_at(const zlib_filefunc64_32_def* source, voidpf stream, ZPOS64_T position, void* buffer,
                   uLong length) {
    return ZSEEK64(*source, stream, position, ZLIB_FILEFUNC_SEEK_SET) == 0 &&
           ZREAD64(*source, stream, buffer, length) == length;
}

/* The last signature of an end record whose 22 bytes fit in the source,
 * within the tail a record and the longest comment can take; 0 for none. */
static ZPOS64_T find_end_record(const zlib_filefunc64_32_def* source, voidpf stream, ZPOS64_T size) {
    unsigned char piece[SEARCH_PIECE + 3];
    ZPOS64_T lowest, top;
    if (size < END_RECORD_SIZE)
        return 0;
    lowest = size > END_RECORD_SIZE + LONGEST_COMMENT ? size - END_RECORD_SIZE - LONGEST_COMMENT : 0;
    /* Signatures starting at `top` or later have been looked at. */
    top = size - END_RECORD_SIZE + 1;
    while (top > lowest) {
        const ZPOS64_T start = top - lowest > SEARCH_PIECE ? top - SEARCH_PIECE : lowest;
        /* Three bytes more, so that a signature across the piece's end is seen. */
        const ZPOS64_T stop = top + 3 < size ? top + 3 : size;
        const uLong length = (uLong)(stop - start);
        uLong i;
        if (!read_at(source, stream, start, piece, length))
            return 0;
        for (i = (uLong)(top - start); i-- > 0;)
            if (i + 4 <= length && is_signature(piece + i, 0x05, 0x06))
                return start + i;
        top = start;
    }
    return 0;
}

void kvr_find_end_records(const zlib_filefunc64_32_def* source, voidpf stream, kvr_end_records* records) {
    unsigned char field[LOCATOR_SIZE];
    ZPOS64_T size, end, zip64;
    memset(records, 0, sizeof *records);
    if (ZSEEK64(*source, stream, 0, ZLIB_FILEFUNC_SEEK_END) != 0)
        return;
    size = ZTELL64(*source, stream);
    if (size == (ZPOS64_T)-1)
        return;
    end = find_end_record(source, stream, size);
    if (end == 0)
        return;
    records->end_record = end;
    if (read_at(source, stream, end + 20, field, 2))
        records->comment_size = read16(field);

    if (end < LOCATOR_SIZE || !read_at(source, stream, end - LOCATOR_SIZE, field, LOCATOR_SIZE) ||
        !is_signature(field, 0x06, 0x07) || read32(field + 4) != 0 || read32(field + 16) != 1)
        return;
    zip64 = read64(field + 8);
    if (read_at(source, stream, zip64, field, 4) && is_signature(field, 0x06, 0x06)) {
        records->zip64_record = zip64;
        return;
    }
    /* Counted from the start of an archive with bytes in front of it. */
    if (end >= LOCATOR_SIZE + ZIP64_RECORD_SIZE) {
        zip64 = end - LOCATOR_SIZE - ZIP64_RECORD_SIZE;
        if (read_at(source, stream, zip64, field, 4) && is_signature(field, 0x06, 0x06))
            records->zip64_record = zip64;
    }
}

/* One entry, by where its local header stands. */
typedef struct {
    ZPOS64_T header; /* the local header's offset in the archive */
    ZPOS64_T reach;  /* first byte past its data at least: header, name and central size; after the walk, the
                        largest reach of this entry and all before it in header order */
} kvr_span;

struct kvr_directory {
    ZPOS64_T start;  /* the central directory's offset in the archive */
    ZPOS64_T end;    /* the first byte past it */
    int counted;     /* the walk reached the directory's end: the entry count is the number of spans */
    size_t count;    /* spans in use */
    size_t capacity; /* spans allocated */
    kvr_span* spans; /* sorted by header once the walk is done */
};

/* A window on the central directory, refilled in large pieces. */
typedef struct {
    const zlib_filefunc64_32_def* source;
    voidpf stream;
    ZPOS64_T before; /* source bytes in front of the archive */
    ZPOS64_T end;    /* the directory's end, in the archive */
    unsigned char* buffer;
    ZPOS64_T at;     /* archive offset of buffer[0] */
    uLong length;    /* bytes held */
} directory_reader;

/* `n` bytes (at most CENTRAL_HEADER_SIZE) of the directory at `position`,
 * or null when they lie past its end or cannot be read. */
static const unsigned char* need(directory_reader* r, ZPOS64_T position, uLong n) {
    ZPOS64_T available;
    if (position < r->at || position + n > r->at + r->length) {
        if (position > r->end || r->end - position < n)
            return NULL;
        available = r->end - position;
        r->length = 0;
        r->at = position;
        if (available > DIRECTORY_PIECE)
            available = DIRECTORY_PIECE;
        if (!read_at(r->source, r->stream, r->before + position, r->buffer, (uLong)available))
            return NULL;
        r->length = (uLong)available;
    }
    return r->buffer + (position - r->at);
}

/* The zip64 values of a header whose 32-bit fields hold all ones, in the
 * order minizip reads them: uncompressed size, compressed size, offset. */
static int read_zip64_extra(directory_reader* r, ZPOS64_T at, uLong length, ZPOS64_T* uncompressed,
                            ZPOS64_T* compressed, ZPOS64_T* header) {
    const ZPOS64_T stop = at + length;
    while (stop - at >= 4) {
        const unsigned char* block = need(r, at, 4);
        uLong id, size;
        if (!block)
            return 0;
        id = read16(block);
        size = read16(block + 2);
        at += 4;
        if (id == 0x0001) {
            ZPOS64_T* fields[3];
            int count = 0, i;
            if (*uncompressed == ALL_ONES_32)
                fields[count++] = uncompressed;
            if (*compressed == ALL_ONES_32)
                fields[count++] = compressed;
            if (*header == ALL_ONES_32)
                fields[count++] = header;
            for (i = 0; i < count && (ZPOS64_T)(i + 1) * 8 <= size && at + (ZPOS64_T)(i + 1) * 8 <= stop; ++i) {
                const unsigned char* value = need(r, at + (ZPOS64_T)i * 8, 8);
                if (!value)
                    return 0;
                *fields[i] = read64(value);
            }
            return 1;
        }
        if (stop - at < size)
            return 1;
        at += size;
    }
    return 1;
}

static ZPOS64_T add_saturated(ZPOS64_T a, ZPOS64_T b) { return a > (ZPOS64_T)-1 - b ? (ZPOS64_T)-1 : a + b; }

static int add_span(kvr_directory* d, ZPOS64_T header, ZPOS64_T reach) {
    if (d->count == d->capacity) {
        const size_t capacity = d->capacity ? d->capacity * 2 : 64;
        kvr_span* spans;
        if (capacity > (size_t)-1 / sizeof *spans)
            return 0;
        spans = (kvr_span*)realloc(d->spans, capacity * sizeof *spans);
        if (!spans)
            return 0;
        d->spans = spans;
        d->capacity = capacity;
    }
    d->spans[d->count].header = header;
    d->spans[d->count].reach = reach;
    ++d->count;
    return 1;
}

static int compare_spans(const void* a, const void* b) {
    const ZPOS64_T x = ((const kvr_span*)a)->header, y = ((const kvr_span*)b)->header;
    return x < y ? -1 : x > y;
}

int kvr_walk_directory(const zlib_filefunc64_32_def* source, voidpf stream, ZPOS64_T before, ZPOS64_T offset,
                       ZPOS64_T size, ZPOS64_T* entries, kvr_directory** directory) {
    directory_reader r;
    kvr_directory* d;
    ZPOS64_T at = offset, walked = 0;
    int clean = 0, ok = 1;
    size_t i;
    if (directory)
        *directory = NULL;
    d = (kvr_directory*)calloc(1, sizeof *d);
    if (!d)
        return -1;
    d->start = offset;
    d->end = add_saturated(offset, size);
    memset(&r, 0, sizeof r);
    r.source = source;
    r.stream = stream;
    r.before = before;
    r.end = offset + size;
    r.buffer = size > 0 && offset + size >= offset ? (unsigned char*)malloc(DIRECTORY_PIECE) : NULL;
    if (size > 0 && offset + size >= offset && !r.buffer) {
        free(d);
        return -1;
    }
    while (ok) {
        const unsigned char* h;
        ZPOS64_T compressed, uncompressed, header, length;
        uLong name, extra, comment;
        if (at == r.end) {
            clean = 1;
            break;
        }
        h = r.buffer ? need(&r, at, CENTRAL_HEADER_SIZE) : NULL;
        if (!h || !is_signature(h, 0x01, 0x02))
            break;
        compressed = read32(h + 20);
        uncompressed = read32(h + 24);
        name = read16(h + 28);
        extra = read16(h + 30);
        comment = read16(h + 32);
        header = read32(h + 42);
        length = CENTRAL_HEADER_SIZE + (ZPOS64_T)name + extra + comment;
        if (r.end - at < length)
            break;
        if ((compressed == ALL_ONES_32 || uncompressed == ALL_ONES_32 || header == ALL_ONES_32) && extra > 0 &&
            !read_zip64_extra(&r, at + CENTRAL_HEADER_SIZE + name, extra, &uncompressed, &compressed, &header))
            break;
        if (directory && !add_span(d, header, add_saturated(add_saturated(header, 30 + (ZPOS64_T)name), compressed)))
            ok = 0;
        at += length;
        ++walked;
    }
    free(r.buffer);
    if (!ok) {
        kvr_free_directory(d);
        return -1;
    }
    if (clean) {
        *entries = walked;
        d->counted = 1;
    }
    for (i = 1; i < d->count; ++i)
        if (d->spans[i - 1].header > d->spans[i].header) {
            qsort(d->spans, d->count, sizeof *d->spans, compare_spans);
            break;
        }
    for (i = 1; i < d->count; ++i)
        if (d->spans[i].reach < d->spans[i - 1].reach)
            d->spans[i].reach = d->spans[i - 1].reach;
    if (directory)
        *directory = d;
    else
        kvr_free_directory(d);
    return 0;
}

/* The first span whose header is at `header` or past it (`after` 0), or
 * past it (`after` 1). */
static size_t find_span(const kvr_directory* d, ZPOS64_T header, int after) {
    size_t low = 0, high = d->count;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (d->spans[middle].header < header || (after && d->spans[middle].header == header))
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

int kvr_entry_overlaps(const kvr_directory* d, ZPOS64_T header, uLong header_size, ZPOS64_T data_size) {
    const ZPOS64_T end = add_saturated(add_saturated(header, header_size), data_size);
    size_t first, next;
    if (!d)
        return 0;
    if (header < d->end && end > d->start)
        return 1;
    first = find_span(d, header, 0);
    next = find_span(d, header, 1);
    /* Another central record for the same local header. */
    if (next - first > 1)
        return 1;
    /* An entry before it reaches into it. */
    if (first > 0 && d->spans[first - 1].reach > header)
        return 1;
    /* It reaches into the next one. */
    return next < d->count && d->spans[next].header < end;
}

int kvr_directory_counted(const kvr_directory* d) { return d && d->counted; }

void kvr_free_directory(kvr_directory* d) {
    if (!d)
        return;
    free(d->spans);
    free(d);
}
