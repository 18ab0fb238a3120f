// The program's own way to its libraries (opened from its folder on first
// use), with none of them beside this test program: every feature must fail
// through its usual error path, naming the library, and nothing may crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "docs/extract.h"
#include "platform/audio.h"
#include "platform/credentials.h"
#include "stt/vad.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/zip_builder.h"
#include "whisper/assets.h"

namespace fs = std::filesystem;
using namespace app;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(MissingLibraries, DocumentsFailAsUnreadableFiles) {
    const fs::path dir = test_support::make_temp_dir("quorvinel-missing");
    // Neither file holds a real document. The expected error comes from loading the library, so
    // the contents must not matter.
    for (const char* name : {"a.pdf", "b.docx"}) {
        test_support::write_file(dir / name, "some bytes");
        auto text = extract_document_text(dir / name);
        ASSERT_FALSE(text) << name;
        // The prefix stops at the opening parenthesis because the system loader's own wording
        // follows it. The next check looks for just one phrase of that wording.
        EXPECT_TRUE(text.error().starts_with("Could not read the file: libquorvinel_readers.so could not be loaded ("))
            << text.error();
        EXPECT_TRUE(contains(text.error(), "No such file")) << text.error();
    }
    // Plain text needs no library.
    test_support::write_file(dir / "c.txt", "plain words");
    auto plain = extract_document_text(dir / "c.txt");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, "plain words");
    fs::remove_all(dir);
}

TEST(MissingLibraries, WhisperServerExtractionFailsWithTheLibrarysText) {
    const fs::path dir = test_support::make_temp_dir("quorvinel-missing");
    // The archive itself is well formed, so the missing library is the one reason left for the
    // extraction to fail.
    ASSERT_TRUE(test_support::write_zip(dir / "server.zip", {{"whisper-server", "#!/bin/sh\n"}}));
    fs::create_directories(dir / "bin");
    auto out = whisper::extract_whisper_server(dir / "server.zip", dir / "bin");
    // The returned optional holds the error: a value means failure, and an empty result would mean
    // success.
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->kind, whisper::WhisperDownloadError::Kind::Io);
    EXPECT_TRUE(contains(out->display(), "libquorvinel_readers.so could not be loaded")) << out->display();
    // A failed extraction must leave nothing behind in the target folder.
    EXPECT_TRUE(fs::is_empty(dir / "bin"));
    fs::remove_all(dir);
}

TEST(MissingLibraries, VoiceDetectionFallsBackToEnergy) {
    test_support::LogCapture log;
    auto detector = stt::create_voice_detector();
    // The detector comes back through a pointer that does not show which kind was chosen, so the
    // cast tells them apart. A null detector would fail here too.
    ASSERT_NE(dynamic_cast<stt::EnergyVad*>(detector.get()), nullptr);
    const auto lines = log.summary();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        "ERROR app_lib::stt::vad silero vad unavailable, using energy vad: libquorvinel_vad.so could not be loaded ("))
        << lines[0];
}

TEST(MissingLibraries, AudioHasNoEndpoints) {
    test_support::LogCapture log;
    auto& audio = platform::system_audio();
    // Both directions are asked for, yet one log line is expected below: the load failure is
    // reported once, not per call.
    EXPECT_EQ(audio.default_endpoint(platform::EndpointFlow::Render), nullptr);
    EXPECT_EQ(audio.default_endpoint(platform::EndpointFlow::Capture), nullptr);
    EXPECT_EQ(&platform::system_audio(), &audio);
    const auto lines = log.summary();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("ERROR app_lib::audio audio unavailable: libquorvinel_pulse.so could not be loaded ("))
        << lines[0];
}

TEST(MissingLibraries, KeyringCallsFailAsNoStorageAccess) {
    test_support::LogCapture log;
    auto& store = platform::system_credential_store();
    // Handing out the store opens nothing; the first call does.
    EXPECT_TRUE(log.summary().empty());
    const platform::CredentialId id{"account", "service"};
    // One deadline serves all three calls, so they share a single time budget.
    const auto deadline = platform::credential_deadline();
    platform::SecretBytes out;
    // A braced list is evaluated from left to right, so write runs first and meets the load
    // failure. The read and remove after it must report the same failure, not crash or claim
    // success.
    const platform::CredentialFailure failures[] = {
        store.write(id, platform::SecretBytes(std::vector<uint8_t>{1, 2}), deadline),
        store.read(id, out, deadline),
        store.remove(id, deadline),
    };
    // Each call returns an optional failure, so has_value() is checked before the kind and text
    // are read through it.
    for (const auto& failure : failures) {
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->kind, platform::CredentialError::Kind::NoStorageAccess);
        EXPECT_TRUE(failure->text().starts_with(
            "Couldn't access platform secure storage: libquorvinel_keyring.so could not be loaded ("))
            << failure->text();
    }
    // The failed read must not have put anything into the caller's buffer.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(&platform::system_credential_store(), &store);
    const auto lines = log.summary();
    // Three failed calls leave a single line, so the log is not flooded when secrets are used
    // often.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        "ERROR app_lib::secrets keyring unavailable: libquorvinel_keyring.so could not be loaded ("))
        << lines[0];
}

}  // namespace
