// Audio endpoints over WASAPI in shared mode, event driven: loopback on the
// default render endpoint and capture on the default capture endpoint of the
// console role. The stream has a thread of its own that waits on the buffer
// event and hands every packet to the data callback.
#include "platform/audio.h"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/system_error.h"
#include "platform/windows/win_text.h"

namespace app::platform {

// Looks SetThreadDescription up at run time because older Windows versions do not export it; there
// the name is dropped and the thread runs on unnamed.
void set_current_thread_name(std::string_view name) {
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return;
    auto fn = reinterpret_cast<SetThreadDescriptionFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (fn) fn(GetCurrentThread(), win::wide(name).c_str());
}

namespace {

const CLSID kEnumeratorClsid = __uuidof(MMDeviceEnumerator);
const IID kEnumeratorIid = __uuidof(IMMDeviceEnumerator);
const IID kAudioClientIid = __uuidof(IAudioClient);
const IID kCaptureClientIid = __uuidof(IAudioCaptureClient);
const IID kEndpointIid = __uuidof(IMMEndpoint);
// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT, spelled out to need no ksmedia GUID library.
const GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// Move-only owner of one COM reference. It never calls AddRef, so a copy would release the same
// reference twice; a pointer stored through out() must already carry its own reference.
template <class T>
struct Com {
    T* p = nullptr;
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    Com(Com&& o) noexcept : p(o.p) { o.p = nullptr; }
    ~Com() { reset(); }
    void reset() {
        if (p) p->Release();
        p = nullptr;
    }
    // Releases the held pointer first, so that reusing a filled Com, as a repeated mix_format()
    // does with client_, does not leak the old object.
    T** out() {
        reset();
        return &p;
    }
    T* operator->() const { return p; }
};

// COM for the calling thread, multithreaded, for as long as it lives.
struct ComScope {
    HRESULT hr;
    ComScope() : hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        // Each successful CoInitializeEx needs its own CoUninitialize, including S_FALSE for a
        // thread already set up. A failure such as RPC_E_CHANGED_MODE must not be balanced.
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

AudioError backend(HRESULT hr) { return {AudioError::Kind::Backend, system_error_text(hr)}; }

// Sorts failures from setting up a stream; the three named codes carry no text, and the rest keep
// the system's message.
AudioError open_error(HRESULT hr) {
    switch (hr) {
        case AUDCLNT_E_DEVICE_INVALIDATED: return {AudioError::Kind::Gone, {}};
        case AUDCLNT_E_UNSUPPORTED_FORMAT: return {AudioError::Kind::FormatRefused, {}};
        case E_INVALIDARG: return {AudioError::Kind::InvalidArgument, {}};
        default: return backend(hr);
    }
}

std::optional<SampleKind> kind_of(const WAVEFORMATEX* f) {
    bool is_float = f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    bool is_pcm = f->wFormatTag == WAVE_FORMAT_PCM;
    // 22 is the number of bytes WAVEFORMATEXTENSIBLE adds to WAVEFORMATEX. With fewer, SubFormat
    // is not read, both flags stay false and the result is nullopt.
    if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE && f->cbSize >= 22) {
        const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
        is_float = IsEqualGUID(x->SubFormat, kSubtypeFloat);
        is_pcm = IsEqualGUID(x->SubFormat, kSubtypePcm);
    }
    if (is_float && f->wBitsPerSample == 32) return SampleKind::F32;
    if (is_float && f->wBitsPerSample == 64) return SampleKind::F64;
    // In the extensible form wBitsPerSample is the container size, so 24 valid bits in a 32-bit
    // container count as I32.
    if (is_pcm) switch (f->wBitsPerSample) {
            case 8: return SampleKind::U8;
            case 16: return SampleKind::I16;
            case 24: return SampleKind::I24;
            case 32: return SampleKind::I32;
            case 64: return SampleKind::I64;
        }
    return std::nullopt;
}

// Owns the audio client, its buffer event and the thread that reads packets. start() launches
// run(); the destructor signals quit_ and joins. Between those two points only the thread touches
// callbacks_, which is why there is no lock. The stream must not be destroyed from inside a
// callback, since the destructor would then join its own thread.
class WasapiStream final : public AudioStream {
public:
    WasapiStream(Com<IAudioClient> client, Com<IAudioCaptureClient> capture, HANDLE ready, size_t frame_bytes,
                 StreamCallbacks callbacks)
        : client_(std::move(client)), capture_(std::move(capture)), ready_(ready), frame_bytes_(frame_bytes),
          callbacks_(std::move(callbacks)) {
        // Manual-reset, so a stop request stays set once made. If creation fails, quit_ is null
        // and start() reports StartFailed.
        quit_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~WasapiStream() override {
        if (quit_) SetEvent(quit_);
        // The join must come before the releases and CloseHandle calls below, because run() uses
        // the capture client and both events.
        if (thread_.joinable()) thread_.join();
        if (started_) client_->Stop();
        capture_.reset();
        client_.reset();
        if (ready_) CloseHandle(ready_);
        if (quit_) CloseHandle(quit_);
        callbacks_ = StreamCallbacks{};
    }

    std::optional<AudioError> start() override {
        if (!quit_ || FAILED(client_->Start())) return AudioError{AudioError::Kind::StartFailed, {}};
        // Set before the thread is created, so the destructor still calls Stop() if std::thread
        // throws. A buffer event signalled before run() waits is not lost; it stays set until a
        // wait consumes it.
        started_ = true;
        thread_ = std::thread([this] { run(); });
        return std::nullopt;
    }

private:
    void run() {
        // COM is initialised per thread, so this one needs a scope of its own besides com_.
        ComScope com;
        HANDLE waits[2] = {quit_, ready_};
        std::vector<uint8_t> silence;
        for (;;) {
            // When both events are set the lowest index is returned, so with quit_ first a stop
            // wins over waiting audio.
            DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (w != WAIT_OBJECT_0 + 1) return;
            UINT32 packet = 0;
            HRESULT hr;
            // One signal can cover several packets, so the queue is drained until the next size is
            // 0.
            while (SUCCEEDED(hr = capture_->GetNextPacketSize(&packet)) && packet > 0) {
                BYTE* data = nullptr;
                UINT32 frames = 0;
                DWORD flags = 0;
                hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
                // Leaves hr failed, so the check after the loop reports it.
                if (FAILED(hr)) break;
                const size_t bytes = size_t(frames) * frame_bytes_;
                const void* block = data;
                // The data of a packet flagged silent is to be ignored; a zeroed block of equal
                // length takes its place, so the consumer's byte count keeps pace with the stream.
                if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
                    silence.assign(bytes, 0);
                    block = silence.data();
                }
                // The block is valid only during the call: ReleaseBuffer gives the packet back,
                // and the silence vector is reused.
                if (callbacks_.on_data && bytes > 0) callbacks_.on_data(AudioBlock{block, bytes});
                capture_->ReleaseBuffer(frames);
            }
            if (FAILED(hr)) {
                if (callbacks_.on_error)
                    callbacks_.on_error(hr == AUDCLNT_E_DEVICE_INVALIDATED ? AudioError{AudioError::Kind::Gone, {}}
                                                                          : backend(hr));
                // Frees what the callbacks captured now, without waiting for the destructor.
                callbacks_ = StreamCallbacks{};  // the stream has ended
                return;
            }
        }
    }

    // Declared first so that it is destroyed last, after the COM pointers are gone.
    ComScope com_;  // made and released on the capture thread, which holds the stream
    Com<IAudioClient> client_;
    Com<IAudioCaptureClient> capture_;
    HANDLE ready_ = nullptr;
    HANDLE quit_ = nullptr;
    size_t frame_bytes_ = 0;
    StreamCallbacks callbacks_;
    std::thread thread_;
    bool started_ = false;
};

// Holds a device together with the client and format that mix_format() obtains from it.
// open_stream() moves the client into the stream, so opening another one activates a new client
// first.
class WasapiEndpoint final : public AudioEndpoint {
public:
    WasapiEndpoint(Com<IMMDevice> device, EndpointFlow flow) : device_(std::move(device)), flow_(flow) {}
    ~WasapiEndpoint() override {
        if (format_) CoTaskMemFree(format_);
    }

    std::variant<MixFormat, AudioError> mix_format(EndpointFlow flow) override {
        Com<IMMEndpoint> endpoint;
        HRESULT hr = device_->QueryInterface(kEndpointIid, reinterpret_cast<void**>(endpoint.out()));
        if (FAILED(hr)) return hr == AUDCLNT_E_DEVICE_INVALIDATED ? AudioError{AudioError::Kind::Gone, {}} : backend(hr);
        EDataFlow data_flow;
        hr = endpoint->GetDataFlow(&data_flow);
        if (FAILED(hr)) return backend(hr);
        // Compares two booleans: asking for Render on a capture device gives true != false, hence
        // WrongDirection.
        if ((flow == EndpointFlow::Render) != (data_flow == eRender))
            return AudioError{AudioError::Kind::WrongDirection, {}};
        hr = device_->Activate(kAudioClientIid, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(client_.out()));
        if (FAILED(hr)) return hr == AUDCLNT_E_DEVICE_INVALIDATED ? AudioError{AudioError::Kind::Gone, {}} : backend(hr);
        // GetMixFormat allocates a new block each time, so the old one is freed. Clearing the
        // pointer keeps the destructor from freeing it again if the call fails.
        if (format_) CoTaskMemFree(format_);
        format_ = nullptr;
        hr = client_->GetMixFormat(&format_);
        if (FAILED(hr)) return hr == AUDCLNT_E_DEVICE_INVALIDATED ? AudioError{AudioError::Kind::Gone, {}} : backend(hr);
        auto kind = kind_of(format_);
        if (!kind) return backend(E_FAIL);
        return MixFormat{format_->nSamplesPerSec, format_->nChannels, *kind};
    }

    // The MixFormat argument is ignored; the stream uses the device's own format_, so its blocks
    // have that layout.
    std::variant<std::unique_ptr<AudioStream>, AudioError> open_stream(const MixFormat&,
                                                                      StreamCallbacks callbacks) override {
        if (!client_.p || !format_) {
            auto f = mix_format(flow_);
            if (auto* e = std::get_if<AudioError>(&f)) return *e;
        }
        DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
        // Loopback is what lets a capture client read the sound being played on a render endpoint.
        if (flow_ == EndpointFlow::Render) flags |= AUDCLNT_STREAMFLAGS_LOOPBACK;
        // Both durations are 0, as shared mode with event callbacks requires; the audio engine
        // picks the buffer size.
        HRESULT hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 0, 0, format_, nullptr);
        if (FAILED(hr)) return open_error(hr);
        HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!ready) return backend(hresult_from_win32(GetLastError()));
        // Must come after Initialize and before Start, which fails for an event-driven client with
        // no handle.
        hr = client_->SetEventHandle(ready);
        Com<IAudioCaptureClient> capture;
        if (SUCCEEDED(hr))
            hr = client_->GetService(kCaptureClientIid, reinterpret_cast<void**>(capture.out()));
        if (FAILED(hr)) {
            // The stream takes over the event only once it is built, so a failure before that has
            // to close it here.
            CloseHandle(ready);
            return open_error(hr);
        }
        // nBlockAlign is the size of one frame across all channels: two channels of 32 bits give
        // 8, so run() turns 480 frames into 3840 bytes.
        return std::unique_ptr<AudioStream>(std::make_unique<WasapiStream>(
            std::move(client_), std::move(capture), ready, format_->nBlockAlign, std::move(callbacks)));
    }

private:
    // CoInitializeEx and CoUninitialize pair up per thread, so the endpoint must be destroyed on
    // the thread that created it.
    ComScope com_;  // the endpoint's thread keeps COM while it holds the endpoint
    Com<IMMDevice> device_;
    EndpointFlow flow_;
    Com<IAudioClient> client_;
    WAVEFORMATEX* format_ = nullptr;
};

class WasapiSystem final : public AudioSystem {
public:
    std::unique_ptr<AudioEndpoint> default_endpoint(EndpointFlow flow) override {
        // Declared before the COM pointers so that they are released before CoUninitialize runs.
        ComScope com;
        Com<IMMDeviceEnumerator> enumerator;
        if (FAILED(CoCreateInstance(kEnumeratorClsid, nullptr, CLSCTX_ALL, kEnumeratorIid,
                                    reinterpret_cast<void**>(enumerator.out()))))
            return nullptr;
        Com<IMMDevice> device;
        if (FAILED(enumerator->GetDefaultAudioEndpoint(flow == EndpointFlow::Render ? eRender : eCapture, eConsole,
                                                       device.out())))
            return nullptr;
        // The endpoint opens its own ComScope before the local one closes, so COM stays up on this
        // thread while the device changes hands.
        return std::make_unique<WasapiEndpoint>(std::move(device), flow);
    }
};

}  // namespace

AudioSystem& system_audio() {
    static WasapiSystem instance;
    return instance;
}

}  // namespace app::platform
