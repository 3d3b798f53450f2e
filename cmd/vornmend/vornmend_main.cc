// vornmend OLD NEW PATCH: rebuilds NEW from OLD and a patch made by vornmake.
#include <memory>

#include "internal/base/file.h"
#include "internal/cli/cli.h"
#include "internal/log/logger.h"
#include "internal/log/progress_line.h"
#include "patch/patch.h"

using vorn::File;
using vorn::must;
using vorn::ReplacementFile;

int main(int argc, char** argv) {
  vorn::cli::Application cli(
      "vornmend",
      "Applies binary patches generated using the bsdiff algorithm.");
  auto& argOld = cli.ExistingFile("old", "The old file.");
  auto& argNew =
      cli.OpenedFile("new", "Where the new file will be written to.");
  auto& argPatch = cli.ExistingFile("patch", "The patch file.");
  cli.Parse(argc, argv);
  // On a terminal, a line tells how far the run is (erased at the end and
  // before any log line); elsewhere nothing is written but the log lines.
  std::unique_ptr<vorn::log::ProgressLine> line =
      vorn::log::ProgressLine::ForStandardError();

  // A NEW that names an input (by any path or link) was left alone by the
  // parser: the rebuilt file goes to a replacement that takes the input's
  // place only after a successful run. Any other NEW the parser has opened,
  // and it is written in place, even after a failed run.
  std::unique_ptr<File> newFile = argNew.Take();
  std::unique_ptr<ReplacementFile> replacement;
  if (argNew.names_input()) {
    must(ReplacementFile::Create(argNew.path(), &replacement));
  }
  vorn::Writer& newWriter =
      replacement ? static_cast<vorn::Writer&>(*replacement) : *newFile;
  std::unique_ptr<File> oldFile;
  must(File::OpenForReading(argOld.path(), &oldFile));
  std::unique_ptr<File> patchFile;
  must(File::OpenForReading(argPatch.path(), &patchFile));

  vorn::patch::Engine engine;
  if (line) engine.progress = line->progress();
  must(vorn::patch::Patch(*oldFile, newWriter, *patchFile, engine));

  patchFile.reset();
  oldFile.reset();
  // A file system may report a failed write only when the file is closed:
  // that is a failed run, not a success.
  must(replacement ? replacement->Commit() : newFile->Close());
  line.reset();
  return 0;
}
