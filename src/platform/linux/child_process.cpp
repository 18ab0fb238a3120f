/*
 * Starts a program as a child process with /dev/null as its standard streams and hands back an
 * object that polls, stops and reaps it. start_child forks, and the child reports a failed setup
 * step or exec by writing its errno to a close-on-exec pipe; a successful exec closes the pipe
 * instead, so the parent's read tells the two apart. In LinuxChild, try_wait and terminate both go
 * through poll_locked, which keeps the exit status it gets, because waitpid can report it only
 * once.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace app::platform {
namespace {

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

class LinuxChild final : public ChildProcess {
public:
    explicit LinuxChild(pid_t pid) : pid_(pid) {}
    // Dropping the last reference stops the child, which can take about a second if it ignores
    // SIGTERM.
    ~LinuxChild() override { terminate(); }

    int pid() const override { return pid_; }

    std::optional<ExitStatus> try_wait() override {
        std::lock_guard lock(mu_);
        return poll_locked(false);
    }

    void terminate() override {
        std::lock_guard lock(mu_);
        // Once status_ is set the pid has been reaped and may belong to another process, so it
        // must not be signalled.
        if (status_ || pid_ <= 0) return;
        if (poll_locked(false)) return;
        // A polite request first; a server that does not go within a second is killed.
        ::kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < deadline) {
            if (poll_locked(false)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(pid_, SIGKILL);
        poll_locked(true);
    }

private:
    // Needs mu_ held. Returns nothing while the child still runs and block is false. Exit code 3
    // becomes {false, 3}, death by SIGKILL becomes {true, 9}.
    std::optional<ExitStatus> poll_locked(bool block) {
        if (status_) return status_;
        int ws = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &ws, block ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid_) {
            if (WIFEXITED(ws)) status_ = ExitStatus{false, WEXITSTATUS(ws)};
            else if (WIFSIGNALED(ws)) status_ = ExitStatus{true, WTERMSIG(ws)};
        } else if (r < 0 && errno == ECHILD) {
            status_ = ExitStatus{false, 0};  // reaped elsewhere; it is gone either way
        }
        return status_;
    }

    const pid_t pid_;
    std::mutex mu_;
    std::optional<ExitStatus> status_;
};

void close_fds_except(int keep) {
    // close_range where the kernel has it, else a bounded loop.
    if (keep > 3) syscall(SYS_close_range, 3u, unsigned(keep - 1), 0u);
    // With keep at 7, the call above closes 3 to 6 and this one 8 and up. Where the call fails,
    // the loop starts again from 3 and so covers both ranges.
    if (syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u) != 0) {
        for (int fd = 3; fd < 4096; ++fd)
            if (fd != keep) ::close(fd);
    }
}

}  // namespace

Result<std::shared_ptr<ChildProcess>> start_child(const ChildSpec& spec) {
    // Everything the child needs is prepared before the fork: after it only
    // async-signal-safe calls are allowed.
    std::string program = spec.program.string();
    std::string cwd = spec.working_dir.string();
    std::vector<std::string> args;
    args.push_back(program);
    for (const auto& a : spec.args) args.push_back(a);
    // These pointers refer to the buffers of the strings in args, so args must not change from
    // here until execv.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return err(errno_text(errno));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return err(errno_text(e));
    }
    if (pid == 0) {
        auto fail = [&](int stage_errno) {
            int e = stage_errno;
            (void)!::write(pipe_fds[1], &e, sizeof e);
            ::_exit(127);
        };
        ::close(pipe_fds[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);  // the parent is already gone
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd < 0) fail(errno);
        if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) fail(errno);
        if (::chdir(cwd.c_str()) != 0) fail(errno);
        close_fds_except(pipe_fds[1]);
        ::execv(program.c_str(), argv.data());
        fail(errno);
    }
    ::close(pipe_fds[1]);
    // The parent's own write end had to be closed first, or the read below would never see end of
    // file.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(pipe_fds[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(pipe_fds[0]);
    auto child = std::make_shared<LinuxChild>(pid);
    if (n == sizeof child_errno) {
        child->terminate();  // reaps it
        return err(errno_text(child_errno));
    }
    return std::shared_ptr<ChildProcess>(child);
}

}  // namespace app::platform
