/*
 * Lets tests talk to a real socket while their handler decides every byte of the answer. The
 * constructor binds the port and starts accepting, and serve() passes each parsed HttpRequest with
 * an HttpConnection to the handler. If the port cannot be bound nothing is thrown, so check ok()
 * before using port() or url(). Handlers for different connections run at the same time, so state
 * they share needs its own locking. stop(), also called on destruction, wakes blocked socket calls
 * and joins all the threads.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for test peers: one thread accepts,
// one thread per connection reads a request and hands it to the handler,
// which writes the raw response (so it can also cut, stall or misbehave).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace peers {

struct HttpRequest {
    std::string method;
    std::string target;
    // If a header is repeated, the last value replaces the earlier ones.
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// Borrows the socket from serve(), which closes it after the handler returns, so a handler must
// not keep the connection for later.
class HttpConnection {
public:
    explicit HttpConnection(int fd) : fd_(fd) {}
    // False once the peer is gone.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // A send may take just part of the bytes, hence the loop. Without MSG_NOSIGNAL,
            // writing to a peer that has gone would raise SIGPIPE and end the test program.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(size_t(n));
        }
        return true;
    }
    // Sends a complete response. Connection: close is announced because serve() reads one request
    // per connection.
    bool respond(int status, std::string_view reason, std::string_view body,
                 std::string_view content_type = "application/octet-stream") {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                           "\r\nContent-Type: " + std::string(content_type) +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        return send(head) && send(body);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

// Its threads hold a pointer to this object, so it cannot be copied and must outlive them.
class HttpPeer {
public:
    // Listens on 127.0.0.1 at `port` (0: any free port).
    explicit HttpPeer(HttpHandler handler, uint16_t port = 0) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Allows a fixed port to be bound again while old connections on it are still in
        // TIME_WAIT.
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
            ::close(listen_fd_);
            // Makes ok() false and tells stop() that there is no socket to shut down or close.
            listen_fd_ = -1;
            return;
        }
        // With port 0 the system picks the number, so it is read back for port() and url().
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~HttpPeer() { stop(); }
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    uint16_t port() const { return port_; }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // Blocks until a stopping handler sees stopping() and returns.
    bool stopping() const { return stop_.load(); }

    // Must not be called from a handler, which would then join its own thread.
    void stop() {
        // The exchange lets the first call do the work, so the destructor after an explicit stop()
        // does nothing.
        if (stop_.exchange(true)) return;
        if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
        // Once the accepting thread has ended, no connection can be added behind the lists taken
        // below.
        if (accept_thread_.joinable()) accept_thread_.join();
        std::vector<std::thread> threads;
        {
            // The lock is released before the joins because serve() needs it to finish. Holding it
            // would deadlock.
            std::lock_guard lock(mu_);
            for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
        // Closed last, so the number cannot be reused while accept4 still waits on it.
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }

private:
    void accept_loop() {
        while (!stop_) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Held until both the descriptor and its thread are recorded, so serve() cannot look
            // for the descriptor too early.
            std::lock_guard lock(mu_);
            open_fds_.push_back(fd);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static bool read_request(int fd, HttpRequest& req) {
        std::string data;
        char buf[8192];
        size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            data.append(buf, size_t(n));
        }
        std::string head = data.substr(0, head_end);
        size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        // The target lies between the first and last space: in "GET /a HTTP/1.1" these are at 3
        // and 6, giving the two characters "/a". A line with fewer than two spaces is refused.
        size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) return false;
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
                size_t v = line.find_first_not_of(' ', colon + 1);
                req.headers[name] = v == std::string::npos ? "" : line.substr(v);
            }
            pos = e + 2;
        }
        // The last recv may have read past the blank line, so those bytes already belong to the
        // body.
        req.body = data.substr(head_end + 4);
        size_t want = 0;
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
        // If the client closes before the announced length arrives, the request is dropped and the
        // handler is not called.
        while (req.body.size() < want) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            req.body.append(buf, size_t(n));
        }
        return true;
    }

    void serve(int fd) {
        HttpRequest req;
        if (read_request(fd, req)) {
            HttpConnection conn(fd);
            handler_(req, conn);
        }
        ::shutdown(fd, SHUT_WR);
        // Removal and close happen under one lock, so stop() cannot shut down a number that was
        // closed and given to another socket.
        std::lock_guard lock(mu_);
        for (auto it = open_fds_.begin(); it != open_fds_.end(); ++it)
            if (*it == fd) {
                open_fds_.erase(it);
                break;
            }
        ::close(fd);
    }

    HttpHandler handler_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accept_thread_;
    std::mutex mu_;
    std::vector<int> open_fds_;
    // Finished threads stay here until stop() joins them.
    std::vector<std::thread> threads_;
};

}  // namespace peers
