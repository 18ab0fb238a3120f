// Generic credentials in the Windows Credential Manager.
#include "platform/credentials.h"

#include <windows.h>
#include <wincred.h>

#include <vector>

#include "platform/system_error.h"
#include "platform/windows/win_text.h"

namespace app::platform {
namespace {

using Kind = CredentialError::Kind;

// A fixed note of this credential layer's version; never read back.
constexpr wchar_t kComment[] = L"Quorvinel credential store v1";

// Expects the code read straight after the failing call; `what` names the step and leads the text.
// For code 5 the text ends in "(0x80070005), Windows error 5", while NotFound has no text.
CredentialError from_win32(DWORD code, const char* what) {
    if (code == ERROR_NOT_FOUND) return {Kind::NotFound, code, {}};
    if (code == ERROR_NO_SUCH_LOGON_SESSION)
        return {Kind::NoStorageAccess, code, std::string(what) + ": no logon session for the Credential Manager"};
    return {Kind::Platform, code,
            std::string(what) + ": " + system_error_text(hresult_from_win32(code)) + ", Windows error " +
                std::to_string(code)};
}

class CredentialManagerStore final : public CredentialStore {
public:
    // The Credential Manager is local and does not hang: the deadline is not needed.
    CredentialFailure write(const CredentialId& id, const SecretBytes& secret, CredentialDeadline) override {
        // CREDENTIALW takes non-const pointers, so the strings need writable locals that live
        // until CredWriteW returns.
        std::wstring target = win::wide(id.target());
        std::wstring user = win::wide(id.account);
        std::wstring alias;
        std::wstring comment = kComment;
        std::vector<BYTE> blob(secret.data(), secret.data() + secret.size());

        CREDENTIALW cred{};
        cred.Flags = 0;
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = target.data();
        cred.Comment = comment.data();
        cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
        cred.CredentialBlob = blob.data();
        // Enterprise persistence keeps the credential across logons and lets it roam with the
        // user's profile.
        cred.Persist = CRED_PERSIST_ENTERPRISE;
        cred.AttributeCount = 0;
        cred.Attributes = nullptr;
        cred.TargetAlias = alias.data();
        cred.UserName = user.data();

        // Replaces an existing credential of the same target and type.
        BOOL ok = CredWriteW(&cred, 0);
        // Read at once, before a later call can change the thread's last error.
        DWORD code = ok ? 0 : GetLastError();
        // The vector is a second copy of the secret and would otherwise be freed with its contents
        // intact; this runs whether or not the write succeeded.
        secure_zero(blob.data(), blob.size());
        if (!ok) return from_win32(code, "writing the credential");
        return std::nullopt;
    }

    CredentialFailure read(const CredentialId& id, SecretBytes& out, CredentialDeadline) override {
        // Wiped before the lookup, so a failed read leaves no earlier secret in out.
        out.wipe();
        std::wstring target = win::wide(id.target());
        PCREDENTIALW cred = nullptr;
        if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) return from_win32(GetLastError(), "reading the credential");
        out = SecretBytes(cred->CredentialBlob, cred->CredentialBlobSize);
        // The system's buffer is cleared after the secret is copied out and before CredFree, since
        // it may not be touched once freed.
        SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
        CredFree(cred);
        return std::nullopt;
    }

    CredentialFailure remove(const CredentialId& id, CredentialDeadline) override {
        std::wstring target = win::wide(id.target());
        // Removing a credential that does not exist gives NotFound, so a caller that wants
        // repeatable removal has to accept that kind.
        if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return from_win32(GetLastError(), "deleting the credential");
        return std::nullopt;
    }
};

}  // namespace

CredentialStore& system_credential_store() {
    static CredentialManagerStore instance;
    return instance;
}

}  // namespace app::platform
