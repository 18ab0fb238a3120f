#pragma once
// One running instance per user: a later launch hands its arguments and
// working folder to the running one and ends.
//
// Files, in a private folder (0700, owned by this user):
//   $XDG_RUNTIME_DIR/<app id>/             (without XDG_RUNTIME_DIR: /tmp/<app id>-<uid>/)
//     instance.lock   held (flock) by the running instance for its lifetime;
//                     the kernel drops it when the process dies, so a crash
//                     leaves nothing that blocks the next start
//     instance.sock   the running instance's local server
//
// Use, in main:
//   SingleInstanceGuard guard("com.vessiront.desktop");
//   if (guard.try_hand_over(args, cwd)) return 0;   // before anything else exists
//   QApplication qapp(argc, argv);
//   if (Status s = guard.listen(callback); !s) { /* fatal: s.error() */ }
//
// Wire format, client to server: a 4-byte big-endian length, then that many
// bytes of JSON {"args":[text…],"cwd":text}; the server answers one byte 0x01.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/result.h"

class QLocalServer;

namespace app::shell {

class SingleInstanceGuard {
public:
    using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // How long a second launch waits for the running instance to take its arguments.
    static constexpr int kHandOverTimeoutMs = 10000;
    // Largest hand-over message the server accepts.
    static constexpr uint32_t kMaxMessageBytes = 1u << 20;

    explicit SingleInstanceGuard(std::string app_id);
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // Needs no Qt object. True: another instance runs and was handed the
    // arguments (or did not take them within `timeout_ms`, which is logged);
    // the caller exits with code 0. False: this process is the first instance
    // and now holds the instance lock; call listen(). When the folder or the
    // lock cannot be set up it also returns false, and listen() reports why.
    bool try_hand_over(const std::vector<std::string>& args, const std::string& cwd,
                       int timeout_ms = kHandOverTimeoutMs);

    // Starts the local server on the calling thread (needs a QCoreApplication;
    // the main thread). A stale socket file is replaced. `callback` runs on
    // that thread for each later launch, after it was acknowledged. Connections
    // from other users are refused.
    Status listen(Callback callback);

    // Full path of the socket, once try_hand_over() resolved the folder.
    const std::string& socket_path() const { return socket_path_; }

    // The folder the guard uses for `app_id`, created 0700 when missing.
    static Result<std::string> runtime_dir(const std::string& app_id);
    // Creates `path` 0700 when missing; refuses a folder that is a symbolic
    // link, not owned by this user, or open to group or others.
    static Status ensure_private_dir(const std::string& path);
    // Whether the peer of the connected Unix socket `fd` runs as `uid` (SO_PEERCRED).
    static bool peer_has_uid(int fd, uid_t uid);

private:
    class Server;

    std::string app_id_;
    std::string dir_;
    std::string socket_path_;
    std::string setup_error_;
    int lock_fd_ = -1;
    bool handed_over_checked_ = false;
    std::unique_ptr<Server> server_;
};

}  // namespace app::shell
