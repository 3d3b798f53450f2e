// vornmake OLD NEW PATCH: writes a patch that turns OLD into NEW.
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "diff/diff.h"
#include "internal/base/file.h"
#include "internal/cli/cli.h"
#include "internal/log/logger.h"
#include "internal/log/progress_line.h"

using vorn::File;
using vorn::must;
using vorn::ReplacementFile;

int main(int argc, char** argv) {
  vorn::cli::Application cli("vornmake", "Generates binary patches.");
  auto& argOld = cli.ExistingFile("old", "The old file.");
  auto& argNew = cli.ExistingFile("new", "The new file.");
  auto& argPatch = cli.OpenedFile("patch", "Where to output the patch file.");
  cli.Parse(argc, argv);
  // On a terminal, a line tells how far the run is (erased at the end and
  // before any log line); elsewhere nothing is written but the log lines.
  std::unique_ptr<vorn::log::ProgressLine> line =
      vorn::log::ProgressLine::ForStandardError();

  // A PATCH that names an input (by any path or link) was left alone by the
  // parser: the patch goes to a replacement that takes the input's place
  // only after a successful run. Any other PATCH the parser has opened, and
  // it is written in place.
  std::unique_ptr<File> patchFile = argPatch.Take();
  std::unique_ptr<ReplacementFile> replacement;
  if (argPatch.names_input()) {
    must(ReplacementFile::Create(argPatch.path(), &replacement));
  }
  vorn::Writer& patchWriter =
      replacement ? static_cast<vorn::Writer&>(*replacement) : *patchFile;
  std::unique_ptr<File> oldFile;
  must(File::OpenForReading(argOld.path(), &oldFile));
  std::unique_ptr<File> newFile;
  must(File::OpenForReading(argNew.path(), &newFile));

  // The two inputs are read side by side: on large files most of a read is
  // the kernel filling fresh pages, which two threads do at once.
  std::vector<uint8_t> oldBytes, newBytes;
  vorn::Status newErr;
  std::thread newReader;
  try {
    newReader = std::thread([&] { newErr = ReadAll(*newFile, &newBytes); });
  } catch (const std::system_error&) {
  }
  vorn::Status oldErr = ReadAll(*oldFile, &oldBytes);
  if (newReader.joinable()) {
    newReader.join();
  } else if (!oldErr) {
    newErr = ReadAll(*newFile, &newBytes);
  }
  must(oldErr);
  must(newErr);
  // Where the exact engine does not fit the machine's memory, the bounded
  // one makes the patch, and says so first.
  vorn::diff::Engine engine;
  engine.on_bounded = [](uint64_t budget, uint64_t need) {
    vorn::log::Printf(
        "making the patch within a memory budget of %llu bytes (exact "
        "matching needs %llu)",
        static_cast<unsigned long long>(budget),
        static_cast<unsigned long long>(need));
  };
  if (line) engine.progress = line->progress();
  must(vorn::diff::DiffBytes(oldBytes, newBytes, patchWriter, engine));

  newFile.reset();
  oldFile.reset();
  // A file system may report a failed write only when the file is closed:
  // that is a failed run, not a success.
  must(replacement ? replacement->Commit() : patchFile->Close());
  line.reset();
  return 0;
}
