// How many processors the process may run on: the one count that the
// engine's threads and those of the bzip2 coders start from.
#ifndef BSDIFF_PROCESSORS_H_
#define BSDIFF_PROCESSORS_H_

// The processors in this process's affinity mask (what taskset sets); where
// the mask cannot be read, those the system has; at least 1.
int available_processors();

#endif  // BSDIFF_PROCESSORS_H_
