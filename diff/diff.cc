#include "diff/diff.h"

#include <vector>

#include "internal/bz2/threaded_bz2_writer.h"
#include "internal/magic.h"
#include "internal/native/native_diff.h"

namespace vorn::diff {

Status Diff(Reader& oldReader, Reader& newReader, Writer& patchWriter) {
  std::vector<uint8_t> oldBytes;
  if (Status s = ReadAll(oldReader, &oldBytes)) return s;
  std::vector<uint8_t> newBytes;
  if (Status s = ReadAll(newReader, &newBytes)) return s;

  if (Status s = internal::WriteHeader(patchWriter, newBytes.size())) return s;

  bz2::ThreadedBz2Writer bz2Writer(patchWriter);
  Status diffErr = native::Diff(oldBytes, newBytes, bz2Writer);
  Status closeErr = bz2Writer.Close();
  if (diffErr) return diffErr;
  return closeErr;
}

}  // namespace vorn::diff
