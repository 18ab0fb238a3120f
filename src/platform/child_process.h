#pragma once
// A child process with no console, its standard streams on the null device and
// a working folder of its own. Releasing the handle terminates the process.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.h"

namespace app::platform {

struct ChildSpec {
    std::filesystem::path program;
    std::vector<std::string> args;  // without the program itself
    std::filesystem::path working_dir;
};

struct ExitStatus {
    bool signaled = false;  // ended by a signal (POSIX)
    int code = 0;           // the exit code, or the signal number
};

// "exit code: 3"; a code with the high bit set (a Windows status) as
// "exit code: 0xc0000135"; "signal: 9".
std::string exit_status_text(const ExitStatus& status);

class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual int pid() const = 0;
    // Asks without waiting; the status once the process has ended.
    virtual std::optional<ExitStatus> try_wait() = 0;
    // Ends the process unless it already has (exit code 1 on Windows), and
    // waits for it. Thread-safe; later calls do nothing.
    virtual void terminate() = 0;
};

// Starts the program with the environment inherited. On Linux the child is
// also told to end when the starting thread's process dies, so start it from
// a thread that lives as long as the program. On Windows the child runs in a
// job object that ends it when the handle goes, or when this program dies.
Result<std::shared_ptr<ChildProcess>> start_child(const ChildSpec& launch);

}  // namespace app::platform
