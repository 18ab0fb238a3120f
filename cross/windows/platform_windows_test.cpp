// Checks of the Windows platform backend against the real Win32 calls.
// Prints one line per failed check and closes with "N passed, N failed".
#include <windows.h>
#include <wincred.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/credentials.h"
#include "platform/display_affinity.h"
#include "platform/known_folders.h"
#include "platform/os_info.h"
#include "platform/system_error.h"
#include "platform/utf16.h"

using namespace app::platform;

namespace {

// Both counters are changed by check() alone, and main derives the exit code from failed. A
// section that leaves early because the system lacks something therefore counts as neither passed
// nor failed.
int passed = 0;
int failed = 0;

// The detail argument is built by the caller even when the check passes, so its expression has to
// be valid in both cases; that is why callers choose between a value and a fallback text.
void check(bool ok, const char* what, const std::string& detail = {}) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    }
}

// Copies the bytes into a vector so that two secrets can be compared with ==.
std::vector<uint8_t> bytes_of(const SecretBytes& s) { return {s.data(), s.data() + s.size()}; }

// "message (0xXXXXXXXX)" or the HRESULT alone; no white space before the parenthesis.
bool has_error_form(const std::string& text, int32_t hresult) {
    // For Win32 code 5 the HRESULT is 0x80070005, so the text must be that alone or end in "
    // (0x80070005)". The text has to be longer than this tail, which rejects an empty message and
    // keeps the index of the character before the tail in range.
    std::string hex = hresult_hex(hresult);
    if (text == hex) return true;
    std::string tail = " (" + hex + ")";
    if (text.size() <= tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return false;
    char last = text[text.size() - tail.size() - 1];
    return last != ' ' && last != '\n' && last != '\r' && last != '\t';
}

// Takes one entry through write, read, replace and delete in the real store; each step relies on
// the one before. The store's calls return an error or nothing, so a negated result means success.
// The first remove clears what an interrupted run may have left, and its result is ignored because
// usually there is nothing to delete.
void credential_round_trip() {
    auto& store = system_credential_store();
    const CredentialId id{"quorvinel-test-api-key", "com.vessiront.desktop"};
    // The key mixes character widths: the accented letter is one UTF-16 unit and the last
    // non-ASCII character a surrogate pair. That makes 8 + 1 + 2 + 11 = 22 units, or 44 bytes
    // without a terminator.
    const std::string key = "sk-test-\u00e9\U0001F511-0123456789";
    SecretBytes secret(utf8_to_utf16le_bytes(key));
    (void)store.remove(id, credential_deadline());

    check(!store.write(id, secret, credential_deadline()), "write a credential");

    // The entry as the Credential Manager holds it.
    PCREDENTIALW raw = nullptr;
    std::wstring target = L"quorvinel-test-api-key.com.vessiront.desktop";
    // Reads through Win32 and not through the store, because a layout mistake made alike by the
    // store's write and read would cancel out in a round trip.
    bool found = CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw);
    check(found, "the target name is account.service");
    if (found) {
        check(raw->Type == CRED_TYPE_GENERIC, "generic credential");
        check(raw->Persist == CRED_PERSIST_ENTERPRISE, "enterprise persistence");
        check(raw->UserName && std::wstring(raw->UserName) == L"quorvinel-test-api-key", "user name is the account");
        check(raw->CredentialBlobSize == secret.size(), "blob has no terminator",
              std::to_string(raw->CredentialBlobSize) + " bytes");
        // The sizes are compared first, so std::equal never runs past the end of a shorter blob.
        check(raw->CredentialBlobSize == secret.size() &&
                  std::equal(secret.data(), secret.data() + secret.size(), raw->CredentialBlob),
              "blob is the UTF-16LE text");
        // The entry and the strings and blob it points to are one allocation, so nothing reached
        // through raw may be used after this.
        CredFree(raw);
    }

    SecretBytes back;
    check(!store.read(id, back, credential_deadline()), "read it back");
    auto text = utf16le_bytes_to_utf8(back.data(), back.size());
    check(text && *text == key, "the key survives the trip", text ? *text : "undecodable");

    // Writing again replaces it.
    SecretBytes other(utf8_to_utf16le_bytes("second-key-0123456789"));
    // The second value takes 42 bytes against the first one's 44, so leftover bytes of the old
    // blob would make the comparison below fail.
    check(!store.write(id, other, credential_deadline()), "replace it");
    check(!store.read(id, back, credential_deadline()) && bytes_of(back) == bytes_of(other), "the replacement is read back");

    check(!store.remove(id, credential_deadline()), "delete it");
    // From here an error is the expected result: it must be present and of kind NotFound, which
    // tells a missing entry apart from a store that failed.
    auto gone = store.read(id, back, credential_deadline());
    check(gone && gone->kind == CredentialError::Kind::NotFound, "nothing to read after deleting",
          gone ? gone->text() : "read succeeded");
    auto again = store.remove(id, credential_deadline());
    check(again && again->kind == CredentialError::Kind::NotFound, "deleting nothing is not found");
}

// Covers the direction the round trip can't: the entry is written by Win32 alone and only read and
// removed through the store. CredWriteW overwrites an entry of the same name and type, so no
// removal is needed first.
void entry_written_elsewhere_is_read() {
    // Another build writes the same layout directly.
    std::wstring target = L"quorvinel-other-api-key.com.vessiront.desktop";
    std::wstring user = L"quorvinel-other-api-key";
    std::wstring value = L"dg-0123456789abcdef0123";
    // The structure holds plain pointers into the three strings above, so they must stay alive and
    // unchanged until CredWriteW has returned.
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.Persist = CRED_PERSIST_ENTERPRISE;
    // The size is in bytes, and wchar_t has two on Windows: 23 characters give 46, with no
    // terminator counted.
    cred.CredentialBlobSize = static_cast<DWORD>(value.size() * 2);
    cred.CredentialBlob = reinterpret_cast<BYTE*>(value.data());
    check(CredWriteW(&cred, 0), "plant a credential directly");
    SecretBytes back;
    auto& store = system_credential_store();
    const CredentialId id{"quorvinel-other-api-key", "com.vessiront.desktop"};
    check(!store.read(id, back, credential_deadline()), "read the planted credential");
    auto text = utf16le_bytes_to_utf8(back.data(), back.size());
    check(text && *text == "dg-0123456789abcdef0123", "planted text read unchanged");
    check(!store.remove(id, credential_deadline()), "delete the planted credential");
}

void display_affinity() {
    auto& control = system_display_affinity();
    // An invalid window fails on every Windows; the text has the system form.
    app::Status bad = control.set_display_affinity(0, DisplayAffinity::ExcludeFromCapture);
    check(!bad.ok(), "affinity on no window fails");
    if (!bad.ok()) {
        // The HRESULT isn't known here, so this is looser than has_error_form: either a message
        // containing "(0x", or the hex form alone, which is "0x" plus eight digits, 10 characters.
        bool form = bad.error().size() >= 10 && bad.error().find("(0x") != std::string::npos;
        form = form || (bad.error().rfind("0x", 0) == 0 && bad.error().size() == 10);
        check(form, "error text has the HRESULT form", bad.error());
        std::printf("affinity on no window: %s\n", bad.error().c_str());
    }

    // The affinity can only be set on a window of the calling process, so the test creates its
    // own. Without WS_VISIBLE it never appears on screen.
    HWND w = CreateWindowExW(0, L"STATIC", L"prompter", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    if (!w) {
        std::printf("no window could be created (%s); affinity on a real window not checked\n",
                    last_error_text().c_str());
        return;
    }
    app::Status real = control.set_display_affinity(reinterpret_cast<uintptr_t>(w), DisplayAffinity::ExcludeFromCapture);
    if (real.ok()) {
        DWORD current = 0;
        // Asks Win32 for the value in force, so the check doesn't rest on the status that control
        // returned.
        check(GetWindowDisplayAffinity(w, &current) && current == 0x11, "affinity reads back as excluded");
        check(control.set_display_affinity(reinterpret_cast<uintptr_t>(w), DisplayAffinity::None).ok(), "clear it");
        std::printf("affinity on a real window: set\n");
    } else {
        // Wine has no display affinity: the failure must come back as text.
        check(!real.error().empty(), "a failed affinity has a text");
        std::printf("affinity on a real window: failed with \"%s\"\n", real.error().c_str());
    }
    DestroyWindow(w);
}

void error_texts() {
    // Each code is wrapped as an HRESULT first, for example 1400 (0x578) becomes 0x80070578. The
    // form check also accepts the hex alone, so a code without a system message can pass too.
    for (DWORD code : {DWORD(5), DWORD(2), DWORD(1400), DWORD(0x7FFF)}) {
        int32_t hr = hresult_from_win32(code);
        std::string text = system_error_text(hr);
        check(has_error_form(text, hr), "system error text form", text);
    }
    // An NTSTATUS with the FACILITY_NT_BIT: STATUS_ACCESS_DENIED.
    int32_t nt = static_cast<int32_t>(0xC0000022u | kFacilityNtBit);
    std::string text = system_error_text(nt);
    check(has_error_form(text, nt), "NT status text form", text);
    std::printf("error 5: %s\nNT 0xC0000022: %s\n", system_error_text(hresult_from_win32(5)).c_str(), text.c_str());
}

void system_facts() {
    uint32_t build = system_os_info().os_build();
    check(build > 0, "the build is read");
    std::printf("os build: %u, processors: %u\n", build, system_os_info().processor_count());
    check(system_os_info().processor_count() >= 1, "processor count");
    auto roaming = roaming_app_data_dir();
    auto local = local_app_data_dir();
    // The path is dereferenced only after ok(), and the detail follows the same split: the path
    // when there is one, else the error text.
    check(roaming.ok() && std::filesystem::is_directory(*roaming), "roaming app data folder",
          roaming.ok() ? roaming->string() : roaming.error());
    check(local.ok() && std::filesystem::is_directory(*local), "local app data folder",
          local.ok() ? local->string() : local.error());
    check(roaming.ok() && local.ok() && *roaming != *local, "roaming and local differ");
}

}  // namespace

// Default endpoints as far as the system has them (Wine often has none): the
// direction check, the mix format, and a stream that starts and stops.
void audio_endpoints() {
    check(sample_kind_name(SampleKind::I24) == "I24", "sample kind names");
    for (EndpointFlow flow : {EndpointFlow::Render, EndpointFlow::Capture}) {
        const char* name = flow == EndpointFlow::Render ? "render (loopback)" : "capture";
        auto endpoint = system_audio().default_endpoint(flow);
        std::printf("audio %s: %s\n", name, endpoint ? "default endpoint found" : "no default endpoint");
        // A missing endpoint, like a failed mix format or open further down, is printed and
        // skipped without counting as a failure, since machines differ in their audio devices.
        if (!endpoint) continue;
        const EndpointFlow other = flow == EndpointFlow::Render ? EndpointFlow::Capture : EndpointFlow::Render;
        auto wrong = endpoint->mix_format(other);
        // The alternative is tested before std::get, which would throw if the call had returned a
        // format.
        check(std::holds_alternative<AudioError>(wrong) &&
                  std::get<AudioError>(wrong).kind == AudioError::Kind::WrongDirection,
              "the other direction is refused");
        auto format = endpoint->mix_format(flow);
        if (auto* e = std::get_if<AudioError>(&format)) {
            std::printf("audio %s: mix format failed: %s\n", name, audio_error_text(*e).c_str());
            continue;
        }
        const MixFormat mix = std::get<MixFormat>(format);
        check(mix.rate > 0 && mix.channels > 0, "a mix format with a rate and channels");
        std::printf("audio %s: %u Hz, %u channels, %s\n", name, mix.rate, unsigned(mix.channels),
                    std::string(sample_kind_name(mix.kind)).c_str());
        // The counter is atomic because blocks are counted while this thread sleeps. The callback
        // shares its ownership, so it doesn't depend on this loop iteration's locals.
        auto bytes = std::make_shared<std::atomic<size_t>>(0);
        StreamCallbacks callbacks;
        callbacks.on_data = [bytes](const AudioBlock& b) { *bytes += b.bytes; };
        callbacks.on_error = [name](const AudioError& e) {
            std::printf("audio %s: stream error: %s\n", name, audio_error_text(e).c_str());
        };
        auto opened = endpoint->open_stream(mix, std::move(callbacks));
        if (auto* e = std::get_if<AudioError>(&opened)) {
            std::printf("audio %s: open failed: %s\n", name, audio_error_text(*e).c_str());
            continue;
        }
        auto stream = std::move(std::get<std::unique_ptr<AudioStream>>(opened));
        auto started = stream->start();
        std::printf("audio %s: start %s\n", name, started ? audio_error_text(*started).c_str() : "ok");
        // A value in started is an error, so the one second of collecting happens only after a
        // successful start.
        if (!started) Sleep(1000);
        stream.reset();
        std::printf("audio %s: %zu bytes in 1 s\n", name, bytes->load());
        // A microphone delivers even when silent; a loopback only while something plays.
        if (!started && flow == EndpointFlow::Capture) check(bytes->load() > 0, "the capture stream delivers buffers");
    }
}

int main() {
    credential_round_trip();
    entry_written_elsewhere_is_read();
    display_affinity();
    error_texts();
    system_facts();
    audio_endpoints();
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}
