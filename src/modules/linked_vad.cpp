// The voice model engine linked in directly, for the tests and benchmarks.
#include "modules/vad_engine.h"

namespace app::stt {
Result<const VadEngine*> vad_engine() { return quorvinel_vad_engine_entry(); }
}  // namespace app::stt
