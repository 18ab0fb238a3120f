#include "platform/child_process.h"

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/system_error.h"
#include "platform/windows/win_text.h"

namespace app::platform {
namespace {

// Closes a handle when the scope ends, unless it is released.
class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~OwnedHandle() {
        if (h_) CloseHandle(h_);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }

private:
    HANDLE h_;
};

class WindowsChild final : public ChildProcess {
public:
    WindowsChild(HANDLE process, HANDLE job, DWORD pid) : process_(process), job_(job), pid_(pid) {}
    // Closing the job's last handle ends the process too, should terminate
    // not have managed it.
    ~WindowsChild() override {
        terminate();
        CloseHandle(process_);
        CloseHandle(job_);
    }

    int pid() const override { return static_cast<int>(pid_); }

    std::optional<ExitStatus> try_wait() override {
        std::lock_guard lock(mu_);
        return poll_locked(0);
    }

    void terminate() override {
        std::lock_guard lock(mu_);
        if (done_) return;
        done_ = true;
        if (poll_locked(0)) return;
        if (!TerminateProcess(process_, 1)) {
            // It may have ended on its own meanwhile; the job is the last resort.
            TerminateJobObject(job_, 1);
        }
        // Termination is asynchronous; it completes in moments.
        poll_locked(10000);
    }

private:
    std::optional<ExitStatus> poll_locked(DWORD wait_ms) {
        if (status_) return status_;
        if (WaitForSingleObject(process_, wait_ms) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        if (!GetExitCodeProcess(process_, &code)) code = 1;
        status_ = ExitStatus{false, static_cast<int>(code)};
        return status_;
    }

    const HANDLE process_;
    const HANDLE job_;
    const DWORD pid_;
    std::mutex mu_;
    bool done_ = false;
    std::optional<ExitStatus> status_;
};

std::wstring quote_windows_argument(const std::wstring& arg) {
    // The rules by which the C runtime and CommandLineToArgvW split a command
    // line: backslashes are literal unless they precede a quote.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

}  // namespace

Result<std::shared_ptr<ChildProcess>> start_child(const ChildSpec& launch) {
    const std::wstring program = launch.program.wstring();
    std::wstring command_line = quote_windows_argument(program);
    for (const auto& a : launch.args) command_line += L" " + quote_windows_argument(win::wide(a));
    const std::wstring cwd = launch.working_dir.wstring();

    // The job ends the process when its last handle closes, also when this
    // program ends without a chance to clean up.
    OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.get()) return err(last_error_text());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return err(last_error_text());

    // One inheritable handle on the null device for all three streams; the
    // handle list keeps every other inheritable handle of ours away from it.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OwnedHandle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inherit, OPEN_EXISTING, 0, nullptr));
    if (!null_device.get()) return err(last_error_text());

    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<char> list_storage(list_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) return err(last_error_text());
    HANDLE inherited[] = {null_device.get()};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
        std::string text = last_error_text();
        DeleteProcThreadAttributeList(attributes);
        return err(text);
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device.get();
    startup.StartupInfo.hStdOutput = null_device.get();
    startup.StartupInfo.hStdError = null_device.get();
    startup.lpAttributeList = attributes;

    // Suspended until it is in the job, so nothing it starts escapes the job.
    PROCESS_INFORMATION info{};
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
    const BOOL created = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                        cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo, &info);
    const std::string create_error = created ? std::string() : last_error_text();
    DeleteProcThreadAttributeList(attributes);
    if (!created) return err(create_error);

    OwnedHandle process(info.hProcess);
    OwnedHandle thread(info.hThread);
    if (!AssignProcessToJobObject(job.get(), process.get())) {
        std::string text = last_error_text();
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), 10000);
        return err(text);
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        std::string text = last_error_text();
        TerminateJobObject(job.get(), 1);
        WaitForSingleObject(process.get(), 10000);
        return err(text);
    }
    return std::shared_ptr<ChildProcess>(
        std::make_shared<WindowsChild>(process.release(), job.release(), info.dwProcessId));
}

}  // namespace app::platform
