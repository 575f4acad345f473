/* Running the gzip layer on a stdio stream whose descriptor must outlive it.
 *
 * In-memory gzip images are built and read through a temporary stdio stream:
 * the gzip layer reads or writes the stream's descriptor, and afterwards the
 * finished image is read back through the stream, and closing the stream is
 * what removes the file. The layer's own close routines (gzclose, gzclose_r,
 * gzclose_w) always close the descriptor the layer was opened on, and the
 * released layer has no variant that leaves it open. So these routines open
 * the layer on a private duplicate of the stream's descriptor; closing the
 * layer then closes only that duplicate and the stream stays usable.
 *
 * The duplicate shares the file offset with the stream's descriptor: the
 * layer starts at the offset the stream has, and after the layer is closed
 * the stream must be repositioned (fseek) before it is used again.
 */
#ifndef KVR_LIBEXT_GZKEEPFD_H
#define KVR_LIBEXT_GZKEEPFD_H

#include <stdio.h>
#include <zlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the gzip layer with `mode` (as gzdopen takes it) on a duplicate of
 * the descriptor under `stream`, from the descriptor's current offset. The
 * stream must hold no buffered data (it has just been flushed or seeked).
 * Returns the handle, or NULL when the descriptor cannot be duplicated or the
 * layer refuses; the stream is left as it was either way. The duplicate is
 * not inherited by child processes. Close the handle with gzclose_r_keepfd or
 * gzclose_w_keepfd. */
gzFile gzdopen_keepfd(FILE *stream, const char *mode);

/* Ends reading on a handle from gzdopen_keepfd opened with "r": frees the
 * layer's reading state and buffers and closes the layer's duplicate; the
 * stream's descriptor stays open. Returns Z_OK, Z_BUF_ERROR when the data
 * ended in the middle of a gzip member, Z_ERRNO when closing the duplicate
 * failed, or Z_STREAM_ERROR for NULL or a handle that is not reading (that
 * handle is not freed). */
int gzclose_r_keepfd(gzFile file);

/* Ends writing on a handle from gzdopen_keepfd opened with "w" or "a":
 * compresses and writes everything still pending and the gzip trailer, frees
 * the layer's writing state and buffers and closes the layer's duplicate; the
 * stream's descriptor stays open. Returns Z_OK, the layer's error code when a
 * write failed (Z_ERRNO for a file-system error; the image is then
 * incomplete), or Z_STREAM_ERROR for NULL or a handle that is not writing
 * (that handle is not freed). */
int gzclose_w_keepfd(gzFile file);

#ifdef __cplusplus
}
#endif

#endif /* KVR_LIBEXT_GZKEEPFD_H */
