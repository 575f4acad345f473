/* The gzip layer on a duplicate of a stdio stream's descriptor, so that
 * closing the layer leaves the stream's own descriptor open. The layer's
 * close routines always close the descriptor they were given; the in-memory
 * gzip images need the temporary stream afterwards (to read the image back,
 * and because closing the stream removes the file). See gzkeepfd.h. */

#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L
#endif

#include "libext/gzkeepfd.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#define KVR_FILENO _fileno
#define KVR_CLOSE _close
#else
#include <fcntl.h>
#include <unistd.h>
#define KVR_FILENO fileno
#define KVR_CLOSE close
#endif

/* A duplicate of `fd` that child processes do not inherit, or -1. */
static int duplicate_descriptor(int fd) {
#ifdef _WIN32
    int dup_fd = _dup(fd);
    if (dup_fd >= 0 &&
        !SetHandleInformation((HANDLE)_get_osfhandle(dup_fd), HANDLE_FLAG_INHERIT, 0)) {
        _close(dup_fd);
        return -1;
    }
    return dup_fd;
#else
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
#endif
}

gzFile gzdopen_keepfd(FILE *stream, const char *mode) {
    int fd, dup_fd;
    gzFile file;

    if (stream == NULL || mode == NULL)
        return NULL;
    fd = KVR_FILENO(stream);
    if (fd < 0)
        return NULL;
    dup_fd = duplicate_descriptor(fd);
    if (dup_fd < 0)
        return NULL;
    file = gzdopen(dup_fd, mode);
    if (file == NULL)
        KVR_CLOSE(dup_fd);   /* gzdopen takes the descriptor only on success */
    return file;
}

/* The layer was given only the duplicate, so the layer's own close routines
 * are exactly what is wanted: they free the layer's state through zlib's
 * public interface and close the descriptor the layer owns, which is the
 * duplicate. Nothing of the layer's private state is touched here. */
int gzclose_r_keepfd(gzFile file) {
    return gzclose_r(file);
}

int gzclose_w_keepfd(gzFile file) {
    return gzclose_w(file);
}
