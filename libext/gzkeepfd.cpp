// The gzip layer on a duplicate of a stdio stream's descriptor, so that
// closing the layer leaves the stream's own descriptor open. The layer's
// close routines always close the descriptor they were given; the in-memory
// gzip images need the temporary stream afterwards (to read the image back,
// and because closing the stream removes the file). See gzkeepfd.h.

#include "libext/gzkeepfd.h"

#include "platform/Platform.h"

gzFile gzdopen_keepfd(FILE* stream, const char* mode) {
  if (!stream || !mode) return nullptr;
  const int duplicate = platform::DuplicateDescriptor(stream);
  if (duplicate < 0) return nullptr;
  gzFile file = gzdopen(duplicate, mode);
  if (!file) platform::CloseDescriptor(duplicate);  // gzdopen takes the descriptor only on success
  return file;
}

// The layer was given only the duplicate, so the layer's own close routines
// are exactly what is wanted: they free the layer's state through zlib's
// public interface and close the descriptor the layer owns, which is the
// duplicate. Nothing of the layer's private state is touched here.
int gzclose_r_keepfd(gzFile file) { return gzclose_r(file); }

int gzclose_w_keepfd(gzFile file) { return gzclose_w(file); }
