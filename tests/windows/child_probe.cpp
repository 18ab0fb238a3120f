// The child that the Windows child-process checks start:
//   child_probe sleep MS         sleeps, then exits 0
//   child_probe exit CODE        exits with CODE (decimal, or hex after "0x")
//   child_probe report NAME ...  writes NAME in its working folder: the folder,
//                                job membership, standard handles and the
//                                arguments as the C runtime and the shell split them
//   child_probe orphan FILE      starts "child_probe sleep" through the platform
//                                layer, writes its pid to FILE and dies at once
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/child_process.h"
#include "platform/windows/win_text.h"

namespace {

std::string utf8(const wchar_t* text) { return app::platform::win::narrow(text, std::wcslen(text)); }

const char* handle_kind(DWORD which) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
    switch (GetFileType(h)) {
        case FILE_TYPE_CHAR: {
            // A console is a character device too; the null device has no console mode.
            DWORD mode = 0;
            return GetConsoleMode(h, &mode) ? "console" : "char";
        }
        case FILE_TYPE_DISK: return "disk";
        case FILE_TYPE_PIPE: return "pipe";
        default: return "unknown";
    }
}

int report(int argc, wchar_t** argv) {
    // Written first, so a stream that is not the null device shows up at the parent.
    DWORD written = 0;
    const char noise[] = "child output\n";
    BOOL out_ok = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), noise, sizeof noise - 1, &written, nullptr);
    BOOL err_ok = WriteFile(GetStdHandle(STD_ERROR_HANDLE), noise, sizeof noise - 1, &written, nullptr);

    std::string text;
    wchar_t cwd[MAX_PATH * 2];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 2, cwd);
    text += "cwd=" + app::platform::win::narrow(cwd, n) + "\n";
    BOOL in_job = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &in_job);
    text += std::string("in_job=") + (in_job ? "1" : "0") + "\n";
    text += std::string("stdin=") + handle_kind(STD_INPUT_HANDLE) + "\n";
    text += std::string("stdout=") + handle_kind(STD_OUTPUT_HANDLE) + (out_ok ? " writable" : "") + "\n";
    text += std::string("stderr=") + handle_kind(STD_ERROR_HANDLE) + (err_ok ? " writable" : "") + "\n";
    for (int i = 3; i < argc; ++i) text += "crt=" + utf8(argv[i]) + "\n";
    int shell_argc = 0;
    wchar_t** shell_argv = CommandLineToArgvW(GetCommandLineW(), &shell_argc);
    for (int i = 3; shell_argv && i < shell_argc; ++i) text += "shell=" + utf8(shell_argv[i]) + "\n";
    if (shell_argv) LocalFree(shell_argv);

    HANDLE file = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    return ok ? 0 : 2;
}

int orphan(const wchar_t* pid_file) {
    wchar_t self[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    app::platform::ChildSpec launch;
    launch.program = std::wstring(self, n);
    launch.args = {"sleep", "60000"};
    launch.working_dir = launch.program.parent_path();
    auto child = app::platform::start_child(launch);
    if (!child) return 3;
    std::string pid = std::to_string((*child)->pid());
    HANDLE file = CreateFileW(pid_file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    DWORD written = 0;
    WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    CloseHandle(file);
    // No destructor runs: only the system's closing of our handles can end the sleeper.
    TerminateProcess(GetCurrentProcess(), 7);
    return 7;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const std::wstring mode = argv[1];
    if (mode == L"sleep") {
        Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
        return 0;
    }
    if (mode == L"exit") {
        const wchar_t* code = argv[2];
        bool hex = code[0] == L'0' && (code[1] == L'x' || code[1] == L'X');
        ExitProcess(static_cast<UINT>(std::wcstoul(hex ? code + 2 : code, nullptr, hex ? 16 : 10)));
    }
    if (mode == L"report") return report(argc, argv);
    if (mode == L"orphan") return orphan(argv[2]);
    return 2;
}
