/*
 * Checks, stores, reads and deletes the API keys of the providers, and offers saving, deleting and
 * a presence check as commands. A command takes its arguments first, then defers its reply and
 * posts the store work to the single keyring thread, which completes the reply. The store
 * functions do not use that thread themselves: called directly, they block their caller for as
 * long as the store takes. They all build the entry's id through key_credential, so what one
 * writes the others find.
 */
#include "secrets/secrets.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/text.h"
#include "platform/utf16.h"

namespace app {
namespace {

constexpr std::string_view kTarget = "app_lib::secrets";

// The credential of a provider, after the store's length checks.
std::optional<platform::CredentialId> open_credential(KeyProvider provider) {
    platform::CredentialId id = key_credential(provider);
    // Callers turn the empty result into KeyError::CredentialStore, or into "no key" when reading,
    // without touching the store.
    if (auto e = platform::check_credential_id(id)) {
        log::error(kTarget, "credential entry for {} unavailable: {}", key_provider_name(provider), e->text());
        return std::nullopt;
    }
    return id;
}

// Zeroes a string that held a key before it is released.
struct WipeOnExit {
    // A reference, so the string must be declared before this object and outlive it. The
    // destructor also covers early returns and exceptions.
    std::string& s;
    ~WipeOnExit() { platform::secure_zero(s.data(), s.size()); }
};

// One thread for all keyring work: commands reach the keyring in the order
// they arrived (a status read after a save sees the save). It lives until the
// process ends; work posted after quit is dropped.
class KeyringThread {
public:
    // The members are initialised before the constructor's body starts the thread, so run() finds
    // a usable mutex and queue.
    KeyringThread() { std::thread([this] { run(); }).detach(); }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                // The predicate catches a job posted before the wait began, as well as spurious
                // wake-ups.
                cv_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock, so a slow keyring does not hold up post(). Each job is
            // destroyed before the next wait, which releases what it captured.
            if (!Runtime::get().quitting()) job();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

KeyringThread& keyring_thread() {
    static auto* thread = new KeyringThread;  // never destroyed: its thread runs to the end
    return *thread;
}

}  // namespace

// These strings are part of the stored entry's identity: after changing one, keys saved under the
// old name are no longer found.
std::string_view key_provider_account(KeyProvider provider) {
    switch (provider) {
        case KeyProvider::Deepgram: return "deepgram-api-key";
        case KeyProvider::Anthropic: return "anthropic-api-key";
        case KeyProvider::Google: return "google-api-key";
    }
    return "";
}

std::string_view key_provider_name(KeyProvider provider) {
    switch (provider) {
        case KeyProvider::Deepgram: return "Deepgram";
        case KeyProvider::Anthropic: return "Anthropic";
        case KeyProvider::Google: return "Google";
    }
    return "";
}

platform::CredentialId key_credential(KeyProvider provider) {
    return {std::string(key_provider_account(provider)), std::string(kCredentialService)};
}

std::string_view key_error_text(KeyError error) {
    switch (error) {
        case KeyError::Empty: return "The key is empty";
        case KeyError::Length: return "The key looks too short or too long";
        case KeyError::Whitespace: return "The key must not contain spaces or line breaks";
        case KeyError::CredentialStore:
#ifdef _WIN32
            return "Could not access Windows Credential Manager";
#else
            return "Could not access Windows Credential Manager (on Linux: the Secret Service keyring)";
#endif
    }
    return "";
}

// White space is looked for before the length is checked, so "abc def" is refused for its space
// and not for its 7 bytes.
std::optional<KeyError> check_api_key(std::string_view trimmed) {
    if (trimmed.empty()) return KeyError::Empty;
    const auto* s = reinterpret_cast<const uint8_t*>(trimmed.data());
    int32_t length = static_cast<int32_t>(trimmed.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // Decodes one code point and moves i past it, which is why the loop header has no
        // increment. Ill-formed UTF-8 gives a negative c.
        U8_NEXT(s, i, length, c);
        if (is_white_space(c)) return KeyError::Whitespace;
    }
    // Counts bytes, not characters, with both limits allowed: 20 and 256 pass, 19 and 257 do not.
    // A key of 130 two-byte letters has 260 bytes and is refused.
    if (trimmed.size() < kMinKeyBytes || trimmed.size() > kMaxKeyBytes) return KeyError::Length;
    return std::nullopt;
}

Json to_json(const KeyStatus& status) {
    Json j = Json::object();
    j["deepgram"] = status.deepgram;
    j["anthropic"] = status.anthropic;
    j["google"] = status.google;
    return j;
}

std::optional<KeyError> save_api_key(KeyProvider provider, std::string_view key, platform::CredentialStore& store,
                                     platform::CredentialDeadline deadline) {
    std::string_view trimmed = trim_white_space(key);
    if (auto bad = check_api_key(trimmed)) return bad;
    auto id = open_credential(provider);
    if (!id) return KeyError::CredentialStore;
    // Stored as UTF-16LE, so a 40-character ASCII key takes 80 bytes; read_api_key converts it
    // back.
    platform::SecretBytes blob(platform::utf8_to_utf16le_bytes(trimmed));
    if (auto e = store.write(*id, blob, deadline)) {
        log::error(kTarget, "saving {} key failed: {}", key_provider_name(provider), e->text());
        return KeyError::CredentialStore;
    }
    log::info(kTarget, "{} key saved", key_provider_name(provider));
    return std::nullopt;
}

std::optional<KeyError> delete_api_key(KeyProvider provider, platform::CredentialStore& store,
                                       platform::CredentialDeadline deadline) {
    auto id = open_credential(provider);
    if (!id) return KeyError::CredentialStore;
    auto e = store.remove(*id, deadline);
    // A missing entry is the state the caller asked for, so deleting twice succeeds twice.
    if (!e || e->not_found()) return std::nullopt;
    log::error(kTarget, "deleting {} key failed: {}", key_provider_name(provider), e->text());
    return KeyError::CredentialStore;
}

std::optional<std::string> read_api_key(KeyProvider provider, platform::CredentialStore& store,
                                        platform::CredentialDeadline deadline) {
    auto id = open_credential(provider);
    if (!id) return std::nullopt;
    platform::SecretBytes blob;
    if (auto e = store.read(*id, blob, deadline)) {
        // No stored key is an ordinary answer and is not logged; the other failures are.
        if (!e->not_found())
            log::error(kTarget, "reading {} key failed: {}", key_provider_name(provider), e->text());
        return std::nullopt;
    }
    auto key = platform::utf16le_bytes_to_utf8(blob.data(), blob.size());
    if (!key) {
        // Only the size of the blob goes into the message, since the bytes may still be a key.
        platform::CredentialError bad{platform::CredentialError::Kind::BadEncoding, 0,
                                      "not valid UTF-16LE (" + std::to_string(blob.size()) + " bytes)"};
        log::error(kTarget, "reading {} key failed: {}", key_provider_name(provider), bad.text());
        return std::nullopt;
    }
    return key;
}

KeyStatus api_key_status(platform::CredentialStore& store, platform::CredentialDeadline deadline) {
    // Finds out by reading the key and wiping it at once. A failed read also gives false, so false
    // alone does not prove that nothing is stored.
    auto present = [&](KeyProvider p) {
        auto key = read_api_key(p, store, deadline);
        if (!key) return false;
        WipeOnExit wipe{*key};
        return true;
    };
    KeyStatus status;
    // The three reads run one after the other against the same deadline, so a slow first read
    // leaves less time for the others.
    status.deepgram = present(KeyProvider::Deepgram);
    status.anthropic = present(KeyProvider::Anthropic);
    status.google = present(KeyProvider::Google);
    return status;
}

std::string keyring_timeout_text(std::chrono::milliseconds timeout) {
    // Rounds to the nearest tenth of a second: 2500 ms gives 25 and "2.5", 1960 ms gives 20 and
    // "2", without a trailing ".0".
    auto tenths = (timeout.count() + 50) / 100;
    std::string seconds = std::to_string(tenths / 10);
    if (tenths % 10) seconds += "." + std::to_string(tenths % 10);
    return std::string(key_error_text(KeyError::CredentialStore)) + ": it did not answer within " + seconds + " s";
}

Status register_key_commands(Dispatcher& dispatcher, platform::CredentialStore& store,
                             std::chrono::milliseconds timeout) {
    // The commands keep this pointer and use it on the keyring thread, so the store must outlive
    // the queued work.
    platform::CredentialStore* s = &store;
    // Runs one command's keyring work on the keyring thread and replies when
    // it ends. A failure once the deadline has passed is the keyring not
    // answering, which the page is told as such; a success stands.
    auto off_main = [s, timeout](CommandContext& c,
                                 std::function<Result<Json>(platform::CredentialStore&, platform::CredentialDeadline)> work) {
        // Fixed before the job is queued, so waiting counts: with a timeout of 5 s, a job that
        // waited 4 s has 1 s left for the store.
        platform::CredentialDeadline deadline = platform::credential_deadline(timeout);
        // Taken before the post, because the job may finish on the other thread before this
        // function returns.
        Deferred reply = c.defer();
        keyring_thread().post([s, timeout, deadline, reply, work = std::move(work)] {
            Result<Json> outcome = work(*s, deadline);
            if (!outcome.ok() && std::chrono::steady_clock::now() >= deadline)
                outcome = err(keyring_timeout_text(timeout));
            reply->complete(outcome);
        });
        // Only satisfies the return type; the outcome travels through the deferred reply.
        return Json(nullptr);
    };
    Status added = dispatcher.add(
        "save_api_key", {Runs::Main, [off_main](CommandContext& c) -> Result<Json> {
                             auto provider = c.args().get<KeyProvider>("provider");
                             if (!provider) return err(provider.error());
                             auto key = c.args().get<std::string>("key");
                             if (!key) return err(key.error());
                             // Checked here, so that a refused key never waits for the keyring.
                             std::string trimmed(trim_white_space(*key));
                             // The trimmed view points into this string, so it is wiped only after
                             // the copy above has been made.
                             platform::secure_zero(key->data(), key->size());
                             if (auto bad = check_api_key(trimmed)) {
                                 platform::secure_zero(trimmed.data(), trimmed.size());
                                 return err(std::string(key_error_text(*bad)));
                             }
                             // std::function may copy its callable. The copies share this one
                             // string, so the wipe at the end of the job reaches the key they all
                             // refer to; a string captured by value would be duplicated with each
                             // copy.
                             auto held = std::make_shared<std::string>(std::move(trimmed));
                             return off_main(c, [p = *provider, held](platform::CredentialStore& store,
                                                                      platform::CredentialDeadline deadline) -> Result<Json> {
                                 WipeOnExit wipe{*held};
                                 // Trims and checks once more, with the same result, because
                                 // save_api_key also serves callers that have done neither.
                                 if (auto e = save_api_key(p, *held, store, deadline))
                                     return err(std::string(key_error_text(*e)));
                                 return Json(nullptr);
                             });
                         }});
    // Stops at the first command that cannot be added; those added before it stay registered.
    if (!added) return added;
    added = dispatcher.add("delete_api_key", {Runs::Main, [off_main](CommandContext& c) -> Result<Json> {
                                                  auto provider = c.args().get<KeyProvider>("provider");
                                                  if (!provider) return err(provider.error());
                                                  return off_main(c, [p = *provider](platform::CredentialStore& store,
                                                                                     platform::CredentialDeadline deadline)
                                                                         -> Result<Json> {
                                                      if (auto e = delete_api_key(p, store, deadline))
                                                          return err(std::string(key_error_text(*e)));
                                                      return Json(nullptr);
                                                  });
                                              }});
    if (!added) return added;
    return dispatcher.add("api_key_status", {Runs::Main, [off_main](CommandContext& c) -> Result<Json> {
                                                 return off_main(c, [](platform::CredentialStore& store,
                                                                       platform::CredentialDeadline deadline) -> Result<Json> {
                                                     // Failed reads look like absent keys here, hence the
                                                     // check of the clock afterwards. The short error it
                                                     // returns does not reach the page: the deadline has
                                                     // passed, so off_main replaces it with
                                                     // keyring_timeout_text.
                                                     KeyStatus status = api_key_status(store, deadline);
                                                     // Reads cut off by the deadline say nothing about
                                                     // what is stored.
                                                     if (std::chrono::steady_clock::now() >= deadline)
                                                         return err("keyring did not answer");
                                                     return to_json(status);
                                                 });
                                             }});
}

}  // namespace app
