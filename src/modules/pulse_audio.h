#pragma once
// The PulseAudio system (platform/linux/audio_pulse.cpp) lives in a library
// of its own: system_audio() opens it when listening first needs audio.
#include "platform/audio.h"

extern "C" app::platform::AudioSystem* quorvinel_pulse_audio_entry();
