/*
 * Serves scripted HTTP responses over TLS from a private thread, one request per connection. The
 * constructor starts the thread and waits there for the port; from then on each socket lives on
 * that thread. A request is gathered in read(), matched with the oldest queued script, and
 * answered through respond() and a chain of send_chunk() calls, with feed() taking over for a
 * repeated body. Test threads meet this work just at the mutex, which guards the scripts, the
 * recorded requests and the count of early ends. Queue a script before its request arrives, or the
 * answer is a 500.
 */
#pragma once
// A local HTTPS peer on 127.0.0.1 that answers each request with the next
// scripted response: a status, a body sent in chunks with pauses, optionally
// a close in the middle of the body. It records every request it reads.
#include <QByteArray>
#include <QHostAddress>
#include <QMetaObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace app::test_peers {

struct PeerChunk {
    std::string bytes;
    int delay_ms = 0;  // before this chunk
};

struct PeerScript {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "text/event-stream"}};
    std::vector<PeerChunk> chunks;
    bool close_mid_body = false;  // drop the connection after the chunks
    // After the chunks, `repeat` this many times more, written only as fast
    // as the client reads, so that an endless body costs the peer nothing.
    std::string repeat;
    // When above 0, close_mid_body is not looked at and the body is ended normally. The repeat
    // string must then not be empty, as a chunk of size zero would end the body at once.
    size_t repeat_times = 0;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

class SsePeer {
public:
    // `cert_pem` and `key_pem` are the server's certificate and key.
    SsePeer(const QByteArray& cert_pem, const QByteArray& key_pem)
        : cert_(cert_pem), key_(key_pem, QSsl::Rsa) {
        thread_.start();
        ctx_ = new QObject();
        ctx_->moveToThread(&thread_);
        // Blocks until the port is known, so port_ can later be read without the lock.
        QMetaObject::invokeMethod(
            ctx_,
            [&] {
                server_ = new Server(this, ctx_);
                server_->listen(QHostAddress::LocalHost, 0);
                port_ = server_->serverPort();
            },
            Qt::BlockingQueuedConnection);
    }
    ~SsePeer() {
        // ctx_ is the parent of the server and the sockets, so they are deleted with it, on the
        // thread they belong to and before its loop stops.
        QMetaObject::invokeMethod(ctx_, [this] { delete ctx_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }

    uint16_t port() const { return port_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

    // Scripts are used up in order by complete requests, not by connections.
    void push(PeerScript script) {
        std::lock_guard lock(mu_);
        scripts_.push_back(std::move(script));
    }
    std::vector<RecordedRequest> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    // Connections that ended before their response was complete.
    int closed_early() {
        std::lock_guard lock(mu_);
        return closed_early_;
    }
    // Waits until `n` connections have ended early.
    bool wait_closed_early(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        // The count runs from construction and is never reset, so n includes earlier ends.
        return cv_.wait_for(lock, timeout, [&] { return closed_early_ >= n; });
    }

private:
    class Server : public QTcpServer {
    public:
        Server(SsePeer* peer, QObject* parent) : QTcpServer(parent), peer_(peer) {}

    protected:
        // Takes the raw descriptor, so that accept() can build a TLS socket in place of the plain
        // one.
        void incomingConnection(qintptr fd) override { peer_->accept(fd); }

    private:
        SsePeer* peer_;
    };

    // State of one connection, kept alive by the handlers that share it. answered is set once a
    // whole request has been read, complete once the end of the body is written.
    struct Conn {
        QSslSocket* socket = nullptr;
        QByteArray in;
        bool answered = false;
        bool complete = false;
    };

    void accept(qintptr fd) {
        auto* socket = new QSslSocket(ctx_);
        if (!socket->setSocketDescriptor(fd)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(cert_);
        socket->setPrivateKey(key_);
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        auto conn = std::make_shared<Conn>();
        conn->socket = socket;
        QObject::connect(socket, &QSslSocket::readyRead, socket, [this, conn] { read(conn); });
        QObject::connect(socket, &QSslSocket::disconnected, socket, [this, conn] {
            // A client that leaves before its request was read is not counted. A script with
            // close_mid_body is, because it never sets complete.
            if (!conn->complete && conn->answered) {
                std::lock_guard lock(mu_);
                ++closed_early_;
                cv_.notify_all();
            }
            conn->socket->deleteLater();
        });
        // Comes after the certificate and key are set, since the handshake needs them.
        socket->startServerEncryption();
    }

    void read(const std::shared_ptr<Conn>& conn) {
        conn->in.append(conn->socket->readAll());
        // Bytes after the first request are kept but not acted on, so a connection uses up one
        // script at most.
        if (conn->answered) return;
        const qsizetype end = conn->in.indexOf("\r\n\r\n");
        if (end < 0) return;
        RecordedRequest req;
        // Splitting at the line feed leaves a carriage return on each line, which the trimming
        // removes.
        const QList<QByteArray> lines = conn->in.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        req.method = first.value(0).toStdString();
        req.path = first.value(1).toStdString();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon < 0) continue;
            req.headers[lines[i].left(colon).trimmed().toLower().toStdString()] =
                lines[i].mid(colon + 1).trimmed().toStdString();
        }
        const size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
        // With the blank line found at 100 and a length of 20, 124 bytes are needed. Until then
        // each new read parses the headers again.
        if (static_cast<size_t>(conn->in.size() - end - 4) < length) return;
        req.body = conn->in.mid(end + 4, static_cast<qsizetype>(length)).toStdString();
        conn->answered = true;

        PeerScript script;
        {
            std::lock_guard lock(mu_);
            // Recorded before anything is sent, so a client that has its response will find its
            // request in requests().
            requests_.push_back(req);
            if (!scripts_.empty()) {
                script = std::move(scripts_.front());
                scripts_.pop_front();
            } else {
                script.status = 500;
            }
            cv_.notify_all();
        }
        respond(conn, std::make_shared<PeerScript>(std::move(script)));
    }

    void respond(const std::shared_ptr<Conn>& conn, std::shared_ptr<PeerScript> script) {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(script->status) + " Status\r\n";
        for (const auto& [name, value] : script->headers)
            head += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
        // Chunked coding needs no length up front, and a missing final chunk shows the client that
        // the body was cut.
        head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        conn->socket->write(head);
        send_chunk(conn, script, 0);
    }

    // Sends chunk i and then calls itself for the next; an index equal to the number of chunks
    // means the list is done.
    void send_chunk(std::shared_ptr<Conn> conn, std::shared_ptr<PeerScript> script, size_t i) {
        QSslSocket* socket = conn->socket;
        if (socket->state() != QAbstractSocket::ConnectedState) return;
        if (i == script->chunks.size() && script->repeat_times > 0) {
            feed(conn, script);
            return;
        }
        if (i == script->chunks.size()) {
            if (script->close_mid_body) {
                socket->flush();
                socket->disconnectFromHost();
                return;
            }
            // Set before disconnecting, because the disconnected handler reads it to decide
            // whether the end was early.
            conn->complete = true;
            socket->write("0\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        auto step = [this, conn, script, i] {
            QSslSocket* s = conn->socket;
            if (s->state() != QAbstractSocket::ConnectedState) return;
            const std::string& bytes = script->chunks[i].bytes;
            // A chunk of size zero would end the body, so an empty one writes nothing and serves
            // as a pause of delay_ms.
            if (!bytes.empty()) {
                // Sizes are in hexadecimal: 300 bytes are announced as "12c".
                s->write(QByteArray::number(static_cast<qulonglong>(bytes.size()), 16) + "\r\n");
                s->write(QByteArray::fromStdString(bytes) + "\r\n");
                s->flush();
            }
            send_chunk(conn, script, i + 1);
        };
        // The socket is the timer's context, so a pending step is dropped when the socket is
        // deleted.
        if (script->chunks[i].delay_ms > 0)
            QTimer::singleShot(script->chunks[i].delay_ms, socket, step);
        else
            step();
    }

    // Writes the repeats in HTTP chunks of about 256 KiB while little is
    // waiting to go out, then ends the body.
    void feed(std::shared_ptr<Conn> conn, std::shared_ptr<PeerScript> script) {
        auto* timer = new QTimer(conn->socket);
        auto left = std::make_shared<size_t>(script->repeat_times);
        // Whole repeats per chunk: 1000 bytes give 262 of them, or 262000 bytes. A repeat above
        // 256 KiB goes one at a time, and the inner max avoids dividing by zero.
        const size_t per_chunk = std::max<size_t>(1, (256 * 1024) / std::max<size_t>(1, script->repeat.size()));
        QObject::connect(timer, &QTimer::timeout, conn->socket, [conn, script, timer, left, per_chunk] {
            QSslSocket* s = conn->socket;
            if (s->state() != QAbstractSocket::ConnectedState) {
                timer->stop();
                return;
            }
            // Filling pauses at 1 MiB of unsent data and resumes on a later tick once the client
            // has read some.
            while (*left > 0 && s->bytesToWrite() < 1024 * 1024) {
                const size_t n = std::min(*left, per_chunk);
                QByteArray body;
                body.reserve(static_cast<qsizetype>(n * script->repeat.size()));
                for (size_t k = 0; k < n; ++k)
                    body.append(script->repeat.data(), static_cast<qsizetype>(script->repeat.size()));
                s->write(QByteArray::number(static_cast<qulonglong>(body.size()), 16) + "\r\n" + body + "\r\n");
                *left -= n;
            }
            if (*left == 0) {
                timer->stop();
                conn->complete = true;
                s->write("0\r\n\r\n");
                s->disconnectFromHost();
            }
        });
        timer->start(1);
    }

    QThread thread_;
    QObject* ctx_ = nullptr;
    Server* server_ = nullptr;
    uint16_t port_ = 0;
    QSslCertificate cert_;
    QSslKey key_;
    // Guards scripts_, requests_ and closed_early_, which both the tests and the peer's thread
    // use.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<PeerScript> scripts_;
    std::vector<RecordedRequest> requests_;
    int closed_early_ = 0;
};

}  // namespace app::test_peers
