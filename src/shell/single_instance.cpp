/*
 * Lets one instance run per application id and runtime directory, and hands a later launch's
 * arguments to it. An exclusive lock on a file decides who runs; a local socket beside it carries
 * one message, a 4-byte length followed by JSON, answered with one byte. try_hand_over() must come
 * first: it passes the message on or takes the lock. listen() needs that lock to open the server,
 * and the guard holds both until it is destroyed.
 */
#include "shell/single_instance.h"

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lib/log.h"

namespace app::shell {
namespace {

constexpr const char* kLogTarget = "app_lib::shell::single_instance";
// Sent once a whole message has passed the checks. The sender takes any other byte, or a close
// without one, as a refusal.
constexpr char kAck = 0x01;
// How long the server gives one connection to deliver its message.
constexpr int kServerReadTimeoutMs = 10000;
constexpr auto kRetryPause = std::chrono::milliseconds(50);

void log_warn(const std::string& message) {
    // A second launch ends before logging is set up; standard error is all it has.
    if (app::log::enabled(app::log::Level::Warn)) {
        app::log::warn(kLogTarget, "{}", message);
    } else {
        std::fprintf(stderr, "%s: %s\n", kLogTarget, message.c_str());
    }
}

std::string errno_text(int e) { return std::strerror(e); }

using Clock = std::chrono::steady_clock;

// Never negative, because poll() reads a negative timeout as no time limit. Part milliseconds are
// cut off, so 0.9 ms left gives 0.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Closes the socket on every return path of deliver(). Copying is deleted because two owners would
// close the same descriptor twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// One attempt at handing the message over.
enum class Attempt { Delivered, NotListening, Refused };

// Sending and waiting for the answer share one deadline. NotListening means nothing was sent, so
// the caller may retry; Refused ends the attempts. The path and its terminator must fit sun_path,
// which try_hand_over() checks beforehand.
Attempt deliver(const std::string& socket_path, const std::string& message, Clock::time_point deadline) {
    // Non-blocking, so connect() fails at once on a full backlog and the waiting is left to
    // poll(), which respects the deadline.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return Attempt::NotListening;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // No socket yet, a stale one, or a full backlog: the owner may still come up.
        return Attempt::NotListening;
    }
    // Connected: from here on a failure means the running instance did not take it.

    size_t sent = 0;
    while (sent < message.size()) {
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return Attempt::Refused;
        // MSG_NOSIGNAL makes a closed peer an error return; by default SIGPIPE would end the
        // process. send() may take only part of the message, so sent advances by what was
        // accepted.
        ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return Attempt::Refused;
        sent += static_cast<size_t>(n);
    }
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Attempt::Refused;
        char reply = 0;
        ssize_t n = ::recv(fd.get(), &reply, 1, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A peer that closes without answering gives n == 0, which counts as refused.
        return (n == 1 && reply == kAck) ? Attempt::Delivered : Attempt::Refused;
    }
}

std::string encode(const std::vector<std::string>& args, const std::string& cwd) {
    auto body = [&](bool with_args) {
        nlohmann::json j = {{"args", with_args ? nlohmann::json(args) : nlohmann::json::array()}, {"cwd", cwd}};
        // Arguments and paths can hold bytes that are not UTF-8. Replacing them keeps dump() from
        // throwing.
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string text = body(true);
    if (text.size() > SingleInstanceGuard::kMaxMessageBytes) {
        log_warn("launch arguments too long to hand over; sending the working folder only");
        // args stays present as an empty array, because the receiver rejects a message without it.
        text = body(false);
    }
    const auto len = static_cast<uint32_t>(text.size());
    // The length goes highest byte first and does not count these four bytes: 300 bytes of JSON
    // give 00 00 01 2C.
    std::string out(4, '\0');
    out[0] = static_cast<char>((len >> 24) & 0xff);
    out[1] = static_cast<char>((len >> 16) & 0xff);
    out[2] = static_cast<char>((len >> 8) & 0xff);
    out[3] = static_cast<char>(len & 0xff);
    return out + text;
}

// The id becomes part of a path in runtime_dir(). A slash or a dot name would lead to another
// folder, and an embedded NUL would cut the path short in C calls.
bool valid_app_id(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos;
}

}  // namespace

// ---- server -----------------------------------------------------------------

class SingleInstanceGuard::Server {
public:
    explicit Server(Callback callback) : callback_(std::move(callback)) {
        // Must be set before listen() to apply to the socket file.
        server_.setSocketOptions(QLocalServer::UserAccessOption);
        QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this] { accept_all(); });
    }

    Status listen(const std::string& path) {
        // The caller holds the instance lock, so a socket file left here is stale.
        QLocalServer::removeServer(QString::fromStdString(path));
        if (!server_.listen(QString::fromStdString(path))) {
            return err("the single-instance server cannot listen on " + path + ": " +
                       server_.errorString().toStdString());
        }
        return Status::success();
    }

private:
    void accept_all() {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            // Checked before anything is read. abort() closes without an answer, which the sender
            // sees as a refusal.
            if (!peer_has_uid(static_cast<int>(socket->socketDescriptor()), ::geteuid())) {
                log_warn("refused a hand-over from another user");
                socket->abort();
                socket->deleteLater();
                continue;
            }
            serve(socket);
        }
    }

    // The message may arrive in pieces, so the buffer outlives each readyRead call. The timer is a
    // child of the socket, and the handlers use the socket as their context, so deleting it ends
    // them all.
    void serve(QLocalSocket* socket) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, socket, [socket] {
            log_warn("a hand-over connection sent no complete message in time");
            drop(socket);
        });
        timer->start(kServerReadTimeoutMs);
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer, timer] {
            buffer->append(socket->readAll());
            if (buffer->size() < 4) return;
            const auto* b = reinterpret_cast<const unsigned char*>(buffer->constData());
            const uint32_t len = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
            // Tested as soon as the length is known, so the server never waits for a body over the
            // limit.
            if (len > kMaxMessageBytes) {
                log_warn("refused an oversized hand-over message");
                drop(socket);
                return;
            }
            // With a length of 300 this returns until 304 bytes are in. The 64-bit sum cannot
            // wrap.
            if (static_cast<uint64_t>(buffer->size()) < 4ull + len) return;
            // One message per connection: later data must not run this handler again and call the
            // callback twice.
            QObject::disconnect(socket, &QLocalSocket::readyRead, nullptr, nullptr);

            nlohmann::json msg = nlohmann::json::parse(buffer->constData() + 4, buffer->constData() + 4 + len,
                                                       nullptr, /*allow_exceptions=*/false);
            std::vector<std::string> args;
            // Unparsable text yields a discarded value, which is not an object and fails here
            // without an exception.
            bool ok = msg.is_object() && msg.contains("args") && msg["args"].is_array() && msg.contains("cwd") &&
                      msg["cwd"].is_string();
            if (ok) {
                for (const auto& a : msg["args"]) {
                    if (!a.is_string()) {
                        ok = false;
                        break;
                    }
                    args.push_back(a.get<std::string>());
                }
            }
            if (!ok) {
                log_warn("refused a malformed hand-over message");
                drop(socket);
                return;
            }
            // Stopped so that the timeout cannot drop a connection whose message has been
            // accepted.
            timer->stop();
            socket->write(&kAck, 1);
            socket->disconnectFromServer();  // after the acknowledgement is written
            std::string cwd = msg["cwd"].get<std::string>();
            if (callback_) callback_(std::move(args), std::move(cwd));
        });
    }

    // The callers run inside signal handlers of the socket or its timer, so deletion is deferred.
    // A second deleteLater() from the disconnected signal does no harm.
    static void drop(QLocalSocket* socket) {
        socket->abort();
        socket->deleteLater();
    }

    Callback callback_;
    QLocalServer server_;
};

// ---- guard ------------------------------------------------------------------

SingleInstanceGuard::SingleInstanceGuard(std::string app_id) : app_id_(std::move(app_id)) {}

// The server closes while the lock is still held. In the other order a new instance could take the
// lock and create its socket file, only for this one to remove it.
SingleInstanceGuard::~SingleInstanceGuard() {
    server_.reset();  // closes the server and removes its socket file
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// True means this launch should end. False means it should carry on, either holding the lock or
// with setup_error_ set, which listen() reports later.
bool SingleInstanceGuard::try_hand_over(const std::vector<std::string>& args, const std::string& cwd,
                                        int timeout_ms) {
    handed_over_checked_ = true;
    auto dir = runtime_dir(app_id_);
    if (!dir) {
        setup_error_ = dir.error();
        return false;
    }
    dir_ = *dir;
    socket_path_ = dir_ + "/instance.sock";
    // The terminator needs a byte too: with a 108-byte sun_path, 107 characters pass and 108 do
    // not.
    if (socket_path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
        setup_error_ = "the single-instance socket path is too long: " + socket_path_;
        return false;
    }
    const std::string lock_path = dir_ + "/instance.lock";
    // O_CLOEXEC keeps the lock from being inherited by programs this process starts, which could
    // hold it after the process ends. O_NOFOLLOW refuses a symbolic link under this name.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        setup_error_ = "cannot open " + lock_path + ": " + errno_text(errno);
        return false;
    }

    const std::string message = encode(args, cwd);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Whoever holds the lock is the running instance. Retaking it each round
        // covers an instance that dies while this launch waits.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The descriptor stays open because closing it would release the lock; the destructor
            // closes it.
            lock_fd_ = fd;
            return false;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            setup_error_ = "cannot lock " + lock_path + ": " + errno_text(errno);
            ::close(fd);
            return false;
        }
        // An instance that has the lock but is not listening yet gives NotListening, so the loop
        // tries again until the deadline.
        const Attempt attempt = deliver(socket_path_, message, deadline);
        if (attempt == Attempt::Delivered) {
            ::close(fd);
            return true;
        }
        if (attempt == Attempt::Refused || remaining_ms(deadline) == 0) break;
        // Sleeps 50 ms, or less near the deadline: with 20 ms left, 20 ms.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            kRetryPause, std::chrono::milliseconds(remaining_ms(deadline))));
    }
    ::close(fd);
    log_warn("the running instance did not take the launch arguments (waited at most " +
             std::to_string(timeout_ms) + " ms)");
    // Another process held the lock at the last try, so this launch ends even though its arguments
    // were not taken.
    return true;
}

Status SingleInstanceGuard::listen(Callback callback) {
    if (!setup_error_.empty()) return err(setup_error_);
    if (lock_fd_ < 0) {
        return err(handed_over_checked_ ? "another instance is running"
                                        : "the single-instance guard must run try_hand_over() before listen()");
    }
    if (server_) return err("the single-instance guard is already listening");
    auto server = std::make_unique<Server>(std::move(callback));
    if (Status ok = server->listen(socket_path_); !ok) return ok;
    // Stored only after listening succeeded, so the guard can try again after a failure.
    server_ = std::move(server);
    return Status::success();
}

Result<std::string> SingleInstanceGuard::runtime_dir(const std::string& app_id) {
    if (!valid_app_id(app_id)) return err("invalid application identifier for the single-instance guard");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir;
    // A relative value would depend on the working folder, and launches from different folders
    // would not meet, so it is ignored. The fallback includes the user id: demo for user 1000
    // gives /tmp/demo-1000.
    if (runtime && runtime[0] == '/') {
        dir = std::string(runtime) + "/" + app_id;
    } else {
        dir = "/tmp/" + app_id + "-" + std::to_string(::geteuid());
    }
    if (Status ok = ensure_private_dir(dir); !ok) return err(ok.error());
    return dir;
}

// A folder that already exists is accepted only if it passes the same checks as a new one, since
// other users can create entries in /tmp.
Status SingleInstanceGuard::ensure_private_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        // The umask may have taken more than group and other bits away.
        if (::chmod(path.c_str(), 0700) != 0) return err("cannot set the mode of " + path + ": " + errno_text(errno));
    } else if (errno != EEXIST) {
        return err("cannot create " + path + ": " + errno_text(errno));
    }
    struct stat st {};
    // lstat() does not follow links, so a symbolic link to a folder fails the next test.
    if (::lstat(path.c_str(), &st) != 0) return err("cannot inspect " + path + ": " + errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return err(path + " is not a folder");
    if (st.st_uid != ::geteuid()) return err(path + " belongs to another user");
    // 0077 selects the group and other bits: mode 0750 leaves 0050 and is rejected.
    if ((st.st_mode & 0077) != 0) return err(path + " is open to other users (mode must be 0700)");
    if ((st.st_mode & 0700) != 0700) return err(path + " is not usable by its owner (mode must be 0700)");
    return Status::success();
}

// The kernel supplies the peer's user id, so it does not rest on anything in the message. A failed
// or short answer counts as no match.
bool SingleInstanceGuard::peer_has_uid(int fd, uid_t uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == uid;
}

}  // namespace app::shell
