/*
 * Maps the audio enums to fixed facts: a sample format's name and byte size, and the message for
 * an error. The functions are independent of each other and keep no state.
 */
#include "platform/audio.h"

namespace app::platform {

// The view refers to a string literal, so it stays valid for the whole run.
std::string_view sample_kind_name(SampleKind kind) {
    switch (kind) {
        case SampleKind::I8: return "I8";
        case SampleKind::I16: return "I16";
        case SampleKind::I24: return "I24";
        case SampleKind::I32: return "I32";
        case SampleKind::I64: return "I64";
        case SampleKind::U8: return "U8";
        case SampleKind::U16: return "U16";
        case SampleKind::U32: return "U32";
        case SampleKind::U64: return "U64";
        case SampleKind::F32: return "F32";
        case SampleKind::F64: return "F64";
    }
    // Reached only for a value outside the enumerators; sample_kind_bytes falls back to 4, the
    // size of the F32 named here.
    return "F32";
}

// Size of one sample of one channel. I24 counts as three packed bytes, so a stereo I24 frame takes
// 2 * 3 = 6.
size_t sample_kind_bytes(SampleKind kind) {
    switch (kind) {
        case SampleKind::I8:
        case SampleKind::U8: return 1;
        case SampleKind::I16:
        case SampleKind::U16: return 2;
        case SampleKind::I24: return 3;
        case SampleKind::I32:
        case SampleKind::U32:
        case SampleKind::F32: return 4;
        case SampleKind::I64:
        case SampleKind::U64:
        case SampleKind::F64: return 8;
    }
    return 4;
}

// Only Backend errors show detail; for the other kinds the text is fixed and detail is dropped.
std::string audio_error_text(const AudioError& error) {
    switch (error.kind) {
        case AudioError::Kind::Gone:
            return "The requested device is no longer available. For example, it has been unplugged.";
        case AudioError::Kind::WrongDirection: return "The requested stream type is not supported by the device.";
        case AudioError::Kind::FormatRefused:
            return "The requested stream configuration is not supported by the device.";
        case AudioError::Kind::InvalidArgument:
            return "The requested device does not support this capability (invalid argument)";
        case AudioError::Kind::Backend: return "A backend-specific error has occurred: " + error.detail;
        case AudioError::Kind::StartFailed: return "the device associated with the stream is no longer available";
    }
    // A value outside the enumerators is worded like Backend, so its detail still reaches the
    // reader.
    return "A backend-specific error has occurred: " + error.detail;
}

}  // namespace app::platform
