// The PulseAudio system linked in directly, for the tests and benchmarks.
#include "modules/pulse_audio.h"

namespace app::platform {
AudioSystem& system_audio() { return *quorvinel_pulse_audio_entry(); }
}  // namespace app::platform
