// The readers linked in directly, for the tests, benchmarks and fuzzers.
#include "modules/readers.h"

namespace app {
Result<const Readers*> readers() { return quorvinel_readers_entry(); }
}  // namespace app
