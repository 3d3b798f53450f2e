// vornmake OLD NEW PATCH: writes a patch that turns OLD into NEW.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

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

namespace {

// A thread's stack under a memory limit: the engine's threads and the
// compressors' use a small part of it.
constexpr size_t kLimitedStack = size_t{1} << 20;

// Under a resource limit on memory every thread's stack counts whole, and
// each arena the C library makes for a thread maps 64 MiB of address space
// for good: the run holds its threads to the main arena and to stacks of
// kLimitedStack, so that what the budget leaves them is what they take.
void FitToLimits(vorn::diff::Engine* engine) {
  struct rlimit as, data;
  const bool limited =
      (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) ||
      (getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY);
  if (!limited) return;
  if (mallopt(M_ARENA_MAX, 1) == 1) engine->arenas = 0;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  size_t stack = 0;
  if (pthread_attr_getstacksize(&attr, &stack) == 0 && stack > kLimitedStack &&
      pthread_attr_setstacksize(&attr, kLimitedStack) == 0) {
    (void)pthread_setattr_default_np(&attr);
  }
  pthread_attr_destroy(&attr);
}

// Reads both inputs whole, side by side (on large files most of a read is
// the kernel filling fresh pages, which two threads do at once), then
// writes the patch.
void ReadAndDiff(File& oldFile, File& newFile, vorn::Writer& patchWriter,
                 vorn::log::ProgressLine* line, vorn::diff::Engine* engine) {
  std::vector<uint8_t> oldBytes, newBytes;
  vorn::Status newErr;
  std::thread newReader;
  try {
    newReader = std::thread([&] { newErr = ReadAll(newFile, &newBytes); });
  } catch (const std::system_error&) {
  }
  vorn::Status oldErr = ReadAll(oldFile, &oldBytes);
  if (newReader.joinable()) {
    newReader.join();
  } else if (!oldErr) {
    newErr = ReadAll(newFile, &newBytes);
  }
  must(oldErr);
  must(newErr);
  if (line != nullptr) engine->progress = line->progress();
  must(vorn::diff::DiffBytes(oldBytes, newBytes, patchWriter, *engine));
}

}  // namespace

int main(int argc, char** argv) {
  vorn::cli::Application cli("vornmake", "Generates binary patches.");
  auto& argOld = cli.ExistingFile("old", "The old file.");
  auto& argNew = cli.ExistingFile("new", "The new file.");
  auto& argPatch = cli.OpenedFile("patch", "Where to output the patch file.");
  cli.Parse(argc, argv);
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
  // Before any thread starts.
  FitToLimits(&engine);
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

  // Where the exact engine does not fit, the bounded one reads both inputs
  // at offsets, a window at a time.
  if (vorn::diff::ReadsThroughWindows(*oldFile, *newFile, engine)) {
    if (line) engine.progress = line->progress();
    must(vorn::diff::Diff(*oldFile, *newFile, patchWriter, engine));
  } else {
    ReadAndDiff(*oldFile, *newFile, patchWriter, line.get(), &engine);
  }

  newFile.reset();
  oldFile.reset();
  // A file system may report a failed write only when the file is closed:
  // that is a failed run, not a success.
  must(replacement ? replacement->Commit() : patchFile->Close());
  line.reset();
  return 0;
}
