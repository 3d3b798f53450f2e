// vornmake OLD NEW PATCH: writes a patch that turns OLD into NEW.
#include <memory>

#include "diff/diff.h"
#include "internal/base/file.h"
#include "internal/cli/cli.h"
#include "internal/log/logger.h"

using vorn::File;
using vorn::must;

int main(int argc, char** argv) {
  vorn::cli::Application cli("vornmake", "Generates binary patches.");
  auto& argOld = cli.ExistingFile("old", "The old file.");
  auto& argNew = cli.ExistingFile("new", "The new file.");
  auto& argPatch = cli.OpenedFile("patch", "Where to output the patch file.");
  cli.Parse(argc, argv);

  // The parser created the patch file if it was missing but left its contents
  // alone; they are replaced only when the driver writes the header, after
  // both inputs have been read, so PATCH may name either input.
  std::unique_ptr<File> patchFile = argPatch.Take();
  std::unique_ptr<File> oldFile;
  must(File::OpenForReading(argOld.path(), &oldFile));
  std::unique_ptr<File> newFile;
  must(File::OpenForReading(argNew.path(), &newFile));

  must(vorn::diff::Diff(*oldFile, *newFile, *patchFile));

  newFile.reset();
  oldFile.reset();
  // A file system may report a failed write only when the file is closed:
  // that is a failed run, not a success.
  must(patchFile->Close());
  return 0;
}
