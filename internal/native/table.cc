/*
 * Defines the two process-wide stream registries, each counting its own handles.
 */
#include "internal/native/table.h"

namespace vorn::native {

readerTable readers;
writerTable writers;

}  // namespace vorn::native
