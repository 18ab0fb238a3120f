/*
 * Puts a Qt WebSocket server on a private thread and turns what happens on its connections into a
 * list of frames. A socket is first looked at as plain bytes by on_tcp, which holds it, refuses it
 * or passes it to the WebSocket server; on_ws then wires up its messages, and record() stores the
 * results and wakes waiters. Sockets are touched on that thread alone, so the sending methods post
 * a call to it and return before it has run. Callers share with it just two atomics and the
 * mutex-guarded frames and listener.
 */
#include "peers/speech_peer.h"

#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <condition_variable>
#include <future>

namespace peers {

struct SpeechPeer::Impl : QObject {
    QTcpServer* tcp = nullptr;
    QWebSocketServer* ws = nullptr;
    std::atomic<int> refuse{0};
    std::atomic<bool> hold{false};
    // The pointers turn null when a socket is deleted, so entries stay in place and readers test
    // for null.
    QList<QPointer<QWebSocket>> sockets;
    QList<QPointer<QTcpSocket>> streams;  // under the WebSocket ones, for raw frames
    // Used on the peer's thread alone, so it needs no lock. Held and accepted upgrades share the
    // numbering; a refused one takes no number.
    int connections = 0;

    // Guards frames and listener. It is mutable because the const methods frames() and wait_for()
    // lock it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<PeerFrame> frames;
    std::function<void(const PeerFrame&)> listener;

    void record(PeerFrame f) {
        f.at = std::chrono::steady_clock::now();
        std::function<void(const PeerFrame&)> l;
        {
            std::lock_guard lock(mutex);
            frames.push_back(f);
            // The listener is copied under the lock and called after it is released, so it can
            // call frames() without deadlock. One replaced at that moment may still run once more.
            l = listener;
        }
        changed.notify_all();
        if (l) l(f);
    }

    // Reads the upgrade request without consuming it, then refuses it or
    // hands the socket to the WebSocket server.
    void on_tcp(QTcpSocket* s) {
        QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] {
            const QByteArray head = s->peek(65536);
            if (!head.contains("\r\n\r\n")) return;
            // Must come before the hand-over: later bytes would otherwise run this handler again
            // on a socket that is already dealt with.
            QObject::disconnect(s, &QTcpSocket::readyRead, this, nullptr);
            // Tested before refuse, so holding wins when both are set.
            if (hold.load()) {
                const int id = ++connections;
                PeerFrame f;
                f.kind = PeerFrame::Kind::Held;
                f.connection = id;
                record(f);
                QObject::connect(s, &QTcpSocket::disconnected, this, [this, id, s] {
                    PeerFrame c;
                    c.kind = PeerFrame::Kind::Closed;
                    c.connection = id;
                    record(c);
                    s->deleteLater();
                });
                return;
            }
            streams.push_back(s);
            if (int status = refuse.load()) {
                // A status of 500 gives "HTTP/1.1 500 Error". No frame is recorded for a refusal.
                const QByteArray reason = status == 401 ? "Unauthorized" : status == 403 ? "Forbidden" : "Error";
                s->write("HTTP/1.1 " + QByteArray::number(status) + " " + reason +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                s->disconnectFromHost();
                return;
            }
            // The request was only peeked at, so the server can still read and parse all of it.
            ws->handleConnection(s);
            // The request is already buffered: let the server see it.
            QMetaObject::invokeMethod(s, "readyRead", Qt::QueuedConnection);
        });
    }

    void on_ws() {
        while (QWebSocket* sock = ws->nextPendingConnection()) {
            const int id = ++connections;
            sockets.push_back(sock);
            const QNetworkRequest req = sock->request();
            PeerFrame c;
            c.kind = PeerFrame::Kind::Connect;
            c.connection = id;
            // The question mark is added even without a query: "/v1/listen" is recorded as
            // "/v1/listen?".
            c.text = req.url().path().toStdString() + "?" + req.url().query(QUrl::FullyEncoded).toStdString();
            c.authorization = req.rawHeader("Authorization").toStdString();
            record(c);
            QObject::connect(sock, &QWebSocket::textMessageReceived, this, [this, id](const QString& t) {
                PeerFrame f;
                f.kind = PeerFrame::Kind::Text;
                f.connection = id;
                f.text = t.toStdString();
                record(f);
            });
            QObject::connect(sock, &QWebSocket::binaryMessageReceived, this, [this, id](const QByteArray& b) {
                PeerFrame f;
                f.kind = PeerFrame::Kind::Binary;
                f.connection = id;
                f.binary.assign(b.begin(), b.end());
                record(f);
            });
            // Runs after a close frame and after an abort alike, so both end in one Closed frame.
            QObject::connect(sock, &QWebSocket::disconnected, this, [this, id, sock] {
                PeerFrame f;
                f.kind = PeerFrame::Kind::Closed;
                f.connection = id;
                record(f);
                sock->deleteLater();
            });
        }
    }

    // QWebSocket does not expose its TCP socket, so it is found by its pair of ports. Clients
    // share the local port; the peer port tells them apart.
    QTcpSocket* stream_of(QWebSocket* ws) {
        for (const auto& t : streams)
            if (t && t->peerPort() == ws->peerPort() && t->localPort() == ws->localPort()) return t;
        return nullptr;
    }

    // Unmasked frames of one text message, generated as they are written.
    void feed_large(QTcpSocket* s, uint64_t total, uint64_t fragment) {
        // Laid over a filler of 'a' to make one JSON message. The head has 60 bytes and the tail
        // 21, so a total of 100 leaves 19 letters between them; total must be at least 81. The
        // bytes bypass the QWebSocket, so send nothing else on the connection until the last frame
        // is out.
        static const QByteArray head = R"({"type":"Results","channel":{"alternatives":[{"transcript":")";
        static const QByteArray tail = R"("}]},"is_final":true})";
        struct Feed {
            uint64_t total, fragment, sent = 0, frame_left = 0;
        };
        // A fragment of 0 becomes 1, since empty frames would never advance the loop.
        auto st = std::make_shared<Feed>(Feed{total, std::max<uint64_t>(1, fragment)});
        auto* timer = new QTimer(s);
        QObject::connect(timer, &QTimer::timeout, s, [s, st, timer] {
            if (s->state() != QAbstractSocket::ConnectedState) return timer->stop();
            // Stops filling at 2 MiB of unsent data; the next tick goes on from the saved state.
            while (st->sent < st->total && s->bytesToWrite() < (2 << 20)) {
                if (st->frame_left == 0) {
                    st->frame_left = std::min(st->fragment, st->total - st->sent);
                    const bool last = st->sent + st->frame_left == st->total;
                    QByteArray h;
                    // The high bit marks the last frame, and opcode 1 (text) goes on the first one
                    // alone. With total 100 and fragment 40 the frames hold 40, 40 and 20 bytes
                    // and start with 0x01, 0x00 and 0x80.
                    h.append(char((last ? 0x80 : 0x00) | (st->sent == 0 ? 0x1 : 0x0)));
                    // The shortest length form, as the protocol demands.
                    const int bytes = st->frame_left < 126 ? 0 : st->frame_left < 65536 ? 2 : 8;
                    // A length of 300 is written as 126, then 0x01 0x2c, high byte first.
                    h.append(char(bytes == 0 ? st->frame_left : bytes == 2 ? 126 : 127));
                    for (int i = bytes - 1; i >= 0; --i) h.append(char((st->frame_left >> (8 * i)) & 0xff));
                    s->write(h);
                }
                // A frame larger than 256 KiB goes out in several pieces under one header.
                const uint64_t n = std::min<uint64_t>(st->frame_left, 256 * 1024);
                QByteArray piece(static_cast<qsizetype>(n), 'a');
                for (uint64_t i = 0; i < n; ++i) {
                    const uint64_t at = st->sent + i;
                    if (at < uint64_t(head.size())) piece[qsizetype(i)] = head[qsizetype(at)];
                    else if (at >= st->total - uint64_t(tail.size()))
                        piece[qsizetype(i)] = tail[qsizetype(at - (st->total - tail.size()))];
                }
                s->write(piece);
                st->sent += n;
                st->frame_left -= n;
            }
            if (st->sent == st->total) timer->stop();
        });
        timer->start(1);
    }

    // Walks back from the latest, so once that has closed an older open connection is used. Call
    // on the peer's thread.
    QWebSocket* newest() {
        for (auto it = sockets.rbegin(); it != sockets.rend(); ++it)
            if (*it && (*it)->state() == QAbstractSocket::ConnectedState) return *it;
        return nullptr;
    }
};

SpeechPeer::SpeechPeer(std::string cert_file, std::string key_file) {
    tls_ = !cert_file.empty();
    thread_ = new QThread();
    thread_->start();
    impl_ = new Impl();
    impl_->moveToThread(thread_);
    std::promise<uint16_t> bound;
    QMetaObject::invokeMethod(impl_, [this, &bound, cert_file, key_file] {
        Impl* d = impl_;
        // Non-secure even for wss, because QSslServer has already removed the TLS layer.
        d->ws = new QWebSocketServer(QStringLiteral("speech-peer"), QWebSocketServer::NonSecureMode, d);
        QObject::connect(d->ws, &QWebSocketServer::newConnection, d, [d] { d->on_ws(); });
        if (tls_) {
            auto* ssl = new QSslServer(d);
            QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
            QFile cf(QString::fromStdString(cert_file)), kf(QString::fromStdString(key_file));
            cf.open(QIODevice::ReadOnly);
            kf.open(QIODevice::ReadOnly);
            conf.setLocalCertificate(QSslCertificate(cf.readAll(), QSsl::Pem));
            conf.setPrivateKey(QSslKey(kf.readAll(), QSsl::Rsa, QSsl::Pem));
            conf.setPeerVerifyMode(QSslSocket::VerifyNone);
            ssl->setSslConfiguration(conf);
            d->tcp = ssl;
        } else {
            d->tcp = new QTcpServer(d);
        }
        // With QSslServer a socket becomes pending after its handshake, so on_tcp sees decrypted
        // bytes.
        QObject::connect(d->tcp, &QTcpServer::pendingConnectionAvailable, d, [d] {
            while (QTcpSocket* s = d->tcp->nextPendingConnection()) d->on_tcp(s);
        });
        // Port 0 lets the system pick a free one, read back on the next line.
        d->tcp->listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
        bound.set_value(d->tcp->serverPort());
    });
    // Blocks until the server is bound, which also keeps the captured reference to the promise
    // valid.
    port_ = bound.get_future().get();
}

SpeechPeer::~SpeechPeer() {
    // The sockets and timers must die on their own thread while its event loop still runs.
    // Destroying the peer from its listener would deadlock here.
    QMetaObject::invokeMethod(impl_, [this] { delete impl_; }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete thread_;
}

std::string SpeechPeer::origin() const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_);
}

// Stays in force until changed; connections already open are not affected.
void SpeechPeer::refuse_with(int status) { impl_->refuse.store(status); }

void SpeechPeer::send_text(const std::string& text) {
    QMetaObject::invokeMethod(impl_, [this, text] {
        // The connection is chosen when this runs, not when send_text is called; with none open
        // the text is dropped.
        if (auto* s = impl_->newest()) s->sendTextMessage(QString::fromStdString(text));
    });
}

void SpeechPeer::close(const std::string& reason) {
    QMetaObject::invokeMethod(impl_, [this, reason] {
        if (auto* s = impl_->newest()) s->close(QWebSocketProtocol::CloseCodeNormal, QString::fromStdString(reason));
    });
}

void SpeechPeer::drop() {
    QMetaObject::invokeMethod(impl_, [this] {
        if (auto* s = impl_->newest()) s->abort();
    });
}

void SpeechPeer::hold_upgrades(bool hold) { impl_->hold.store(hold); }

void SpeechPeer::send_large_text(uint64_t total, uint64_t fragment) {
    QMetaObject::invokeMethod(impl_, [this, total, fragment] {
        if (auto* ws = impl_->newest())
            if (auto* s = impl_->stream_of(ws)) impl_->feed_large(s, total, fragment);
    });
}

std::vector<PeerFrame> SpeechPeer::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

bool SpeechPeer::wait_for(const std::function<bool(const std::vector<PeerFrame>&)>& pred,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // The predicate runs with the mutex held, so it must not call frames() or set_listener(). It
    // is tested before waiting, so frames already recorded count.
    return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->frames); });
}

void SpeechPeer::set_listener(std::function<void(const PeerFrame&)> fn) {
    std::lock_guard lock(impl_->mutex);
    impl_->listener = std::move(fn);
}

}  // namespace peers
