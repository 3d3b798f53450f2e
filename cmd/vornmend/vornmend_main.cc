// vornmend OLD NEW PATCH: rebuilds NEW from OLD and a patch made by vornmake.
#include <memory>

#include "internal/base/file.h"
#include "internal/cli/cli.h"
#include "internal/log/logger.h"
#include "patch/patch.h"

using vorn::File;
using vorn::must;

int main(int argc, char** argv) {
  vorn::cli::Application cli(
      "vornmend",
      "Applies binary patches generated using the bsdiff algorithm.");
  auto& argOld = cli.ExistingFile("old", "The old file.");
  auto& argNew =
      cli.OpenedFile("new", "Where the new file will be written to.");
  auto& argPatch = cli.ExistingFile("patch", "The patch file.");
  cli.Parse(argc, argv);

  // The parser created the new file if it was missing but left its contents
  // alone; they are replaced only by the driver's write, after the old file
  // and the patch have been read, so NEW may name either input.
  std::unique_ptr<File> newFile = argNew.Take();
  std::unique_ptr<File> oldFile;
  must(File::OpenForReading(argOld.path(), &oldFile));
  std::unique_ptr<File> patchFile;
  must(File::OpenForReading(argPatch.path(), &patchFile));

  must(vorn::patch::Patch(*oldFile, *newFile, *patchFile));

  patchFile.reset();
  oldFile.reset();
  // A file system may report a failed write only when the file is closed:
  // that is a failed run, not a success.
  must(newFile->Close());
  return 0;
}
