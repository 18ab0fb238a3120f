#include "stt/session.h"

#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <atomic>
#include <cmath>

#include "lib/log.h"
#include "lib/runtime.h"
#include "stt/deepgram.h"

namespace app::stt {

// Scales by 32767 on both sides, so -1.0 gives -32767 and 0.5 gives 16383.5, rounded to 16384. NaN
// is caught first because clamp would let it through and converting it to an integer is undefined.
int16_t sample_to_i16(float x) {
    if (std::isnan(x)) return 0;
    x = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
    const float r = std::round(x);  // halves away from zero
    if (r >= 32767.0f) return 32767;
    if (r <= -32768.0f) return -32768;
    return static_cast<int16_t>(r);
}

std::vector<uint8_t> to_pcm16(std::span<const float> samples) {
    std::vector<uint8_t> out(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The unsigned cast keeps the bit pattern for the shifts: -1.0 becomes -32767, which is
        // 0x8001 and goes out as the bytes 01 80.
        const auto v = static_cast<uint16_t>(sample_to_i16(samples[i]));
        out[2 * i] = static_cast<uint8_t>(v & 0xff);
        out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    return out;
}

namespace {

constexpr std::string_view kTarget = "app_lib::stt::session";

// The bytes of `text` in UTF-8: each half of a surrogate pair counts two of the
// pair's four (a lone half too, one short of U+FFFD's three).
qsizetype utf8_size(const QString& text) {
    qsizetype n = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        n += u < 0x80 ? 1 : u < 0x800 ? 2 : QChar::isSurrogate(u) ? 2 : 3;
    }
    return n;
}

// The HTTP status of a refused upgrade, which QtWebSockets only puts into its error text.
int refused_status(const QString& error_text) {
    static const QRegularExpression re(QStringLiteral("status code:? *(\\d{3})"),
                                       QRegularExpression::CaseInsensitiveOption);
    // An error text containing "status code: 401" gives 401; a text without a match gives 0, which
    // on_error treats as a plain connection failure.
    auto m = re.match(error_text);
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

class Session : public std::enable_shared_from_this<Session> {
public:
    enum class Phase { Connecting, Streaming, Closing, Done };

    Session(SessionInput in, std::function<void(SessionOutcome)> done) : in_(std::move(in)), done_(std::move(done)) {
        if (!in_.now) in_.now = [] { return std::chrono::steady_clock::now(); };
        if (!in_.on_event) {
            AppHandle* app = in_.app;
            in_.on_event = [app](TranscriptSource s, const TranscriptEvent& e) {
                if (app) emit_transcript_event(*app, s, e);
            };
        }
        pending_.reserve(2 * kMinFrameSamples);
    }

    void start() {
        self_ = shared_from_this();
        auto auth = authorization_value(in_.key);
        if (!auth) return finish(SessionError::unauthorized());
        QNetworkRequest request(QUrl(QString::fromStdString(deepgram_listen_url())));
        request.setRawHeader("Authorization", QByteArray::fromStdString(*auth));

        socket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, Runtime::get().context());
        // Qt's own limits are near 2 GiB, all of it held in memory. A frame
        // past ours is refused as it starts. A message is counted here, frame
        // by frame: Qt's message limit sits above ours as a backstop only,
        // since past it Qt reads on and its close names whatever came later.
        socket_->setMaxAllowedIncomingFrameSize(static_cast<quint64>(kMaxIncomingFrameBytes));
        socket_->setMaxAllowedIncomingMessageSize(
            static_cast<quint64>(2 * kMaxIncomingMessageBytes + kMaxIncomingFrameBytes));
        QObject::connect(socket_, &QWebSocket::textFrameReceived, socket_,
                         [this](const QString& frame, bool last) { count_frame(utf8_size(frame), last); });
        QObject::connect(socket_, &QWebSocket::binaryFrameReceived, socket_,
                         [this](const QByteArray& frame, bool last) { count_frame(frame.size(), last); });
        QObject::connect(socket_, &QWebSocket::connected, socket_, [this] { on_connected(); });
        QObject::connect(socket_, &QWebSocket::textMessageReceived, socket_,
                         [this](const QString& text) { on_text(text); });
        QObject::connect(socket_, &QWebSocket::aboutToClose, socket_, [this] { close_frame_ = true; });
        QObject::connect(socket_, &QWebSocket::disconnected, socket_, [this] { on_disconnected(); });
        QObject::connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket_,
                         [this](QAbstractSocket::SocketError e) { on_error(e); });
        // A peer that takes the connection and never answers the upgrade
        // would otherwise hold it for good.
        auto* limit = new QTimer(socket_);
        limit->setSingleShot(true);
        QObject::connect(limit, &QTimer::timeout, socket_, [this] {
            if (phase_ == Phase::Connecting) finish(SessionError::connect("the connection timed out"));
        });
        limit->start(in_.connect_limit);

        // Watched from the start: a stop while connecting ends the session then.
        std::weak_ptr<Session> weak = shared_from_this();
        poke_ = [weak, flag = scheduled_] {
            if (flag->exchange(true)) return;
            Runtime::get().post([weak, flag] {
                flag->store(false);
                if (auto s = weak.lock()) s->on_wake();
            });
        };
        in_.stop.watch(poke_);
        socket_->open(request);
    }

private:
    void on_connected() {
        if (phase_ != Phase::Connecting) return;
        phase_ = Phase::Streaming;
        last_send_ = in_.now();

        ticker_ = new QTimer(socket_);
        QObject::connect(ticker_, &QTimer::timeout, socket_, [this] { on_tick(); });
        ticker_->start(in_.keep_alive_tick);
        on_tick();  // the first tick comes at once

        in_.queue.set_notify(poke_);
        // Chunks that waited while connecting.
        poke_();
    }

    // The queue or the stop signal has news.
    void on_wake() {
        if (phase_ == Phase::Connecting && in_.stop.stop_requested()) return finish(summary());
        if (phase_ != Phase::Streaming) return;
        if (in_.stop.stop_requested()) return begin_closing();
        for (;;) {
            auto got = in_.queue.try_recv();
            if (got.kind == audio::ChunkReceiver::Recv::Kind::Empty) return;
            if (got.kind == audio::ChunkReceiver::Recv::Kind::Ended) return begin_closing();
            pending_.insert(pending_.end(), got.chunk.begin(), got.chunk.end());
            if (pending_.size() < kMinFrameSamples) continue;
            audio_sec_ += static_cast<double>(pending_.size()) / 16000.0;
            std::vector<uint8_t> pcm = to_pcm16(pending_);
            const QByteArray frame(reinterpret_cast<const char*>(pcm.data()), static_cast<qsizetype>(pcm.size()));
            if (socket_->sendBinaryMessage(frame) < frame.size())
                return finish(SessionError::connect(socket_->errorString().toStdString()));
            pending_.clear();
            last_send_ = in_.now();
            if (phase_ != Phase::Streaming) return;
        }
    }

    void on_tick() {
        if (phase_ != Phase::Streaming) return;
        // Audio frames also move last_send_, so a keep-alive goes out only after five seconds
        // without any send.
        if (in_.now() - last_send_ < kKeepAliveAfter) return;
        const QString msg = QString::fromUtf8(kKeepAliveMessage.data(), static_cast<qsizetype>(kKeepAliveMessage.size()));
        if (socket_->sendTextMessage(msg) <= 0)
            return finish(SessionError::connect(socket_->errorString().toStdString()));
        last_send_ = in_.now();
    }

    void count_frame(qsizetype bytes, bool last) {
        message_bytes_ += static_cast<int64_t>(bytes);
        if (message_bytes_ > kMaxIncomingMessageBytes && !oversized_) {
            oversized_ = true;
            // Not from inside Qt's frame reading.
            QTimer::singleShot(0, socket_, [this] {
                if (phase_ == Phase::Closing) return finish(summary());
                if (phase_ == Phase::Streaming) finish(too_big_error());
            });
        }
        if (last) message_bytes_ = 0;
    }

    void on_text(const QString& text) {
        if (oversized_) return;
        if (phase_ != Phase::Streaming && phase_ != Phase::Closing) return;
        const QByteArray utf8 = text.toUtf8();
        auto message = parse_deepgram_message(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
        if (!message) return;
        if (std::holds_alternative<TranscriptSegment>(*message) && phase_ == Phase::Streaming) ++segments_;
        in_.on_event(in_.source, *message);
    }

    void on_disconnected() {
        switch (phase_) {
            case Phase::Connecting:
                return finish(SessionError::connect(socket_->errorString().toStdString()));
            case Phase::Streaming:
                if (too_big()) return finish(too_big_error());
                if (close_frame_) return finish(SessionError::closed(socket_->closeReason().toStdString()));
                return finish(SessionError::closed("connection ended"));
            case Phase::Closing: return finish(summary());
            case Phase::Done: return;
        }
    }

    void on_error(QAbstractSocket::SocketError e) {
        const QString text = socket_->errorString();
        switch (phase_) {
            case Phase::Connecting: {
                const int status = refused_status(text);
                if (status == 401 || status == 403) return finish(SessionError::unauthorized());
                return finish(SessionError::connect(text.toStdString()));
            }
            case Phase::Streaming:
                if (too_big()) return finish(too_big_error());
                // The peer hanging up is the end of the frames, not a failure of ours.
                if (close_frame_) return finish(SessionError::closed(socket_->closeReason().toStdString()));
                if (e == QAbstractSocket::RemoteHostClosedError) return finish(SessionError::closed("connection ended"));
                return finish(SessionError::connect(text.toStdString()));
            case Phase::Closing: return finish(summary());
            case Phase::Done: return;
        }
    }

    void begin_closing() {
        if (phase_ != Phase::Streaming) return;
        phase_ = Phase::Closing;
        if (ticker_) ticker_->stop();
        // Pending samples (fewer than a frame) are not sent.
        const QString msg =
            QString::fromUtf8(kCloseStreamMessage.data(), static_cast<qsizetype>(kCloseStreamMessage.size()));
        // on_text still accepts messages in Closing, so results for audio already sent get
        // through. Whichever comes first, the peer's disconnect, an error or the drain timer, ends
        // the session with the summary.
        socket_->sendTextMessage(msg);
        // A coarse timer may fire up to 5 % early; the drain is a promise to the peer.
        QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime), Qt::PreciseTimer,
                           socket_, [this] { finish(summary()); });
    }

    SessionSummary summary() const { return {audio_sec_, segments_}; }

    // The client closed the stream itself over a message past the limits;
    // that is a failed receive, not the service closing the stream.
    bool too_big() const {
        return oversized_ || (close_frame_ && socket_->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData);
    }
    static SessionOutcome too_big_error() {
        return SessionError::connect(fmt::format("the service sent a message larger than {} MiB",
                                                 kMaxIncomingMessageBytes >> 20));
    }

    // The first outcome wins; later calls return at once, so overlapping events such as an error
    // followed by a disconnect may both call it.
    void finish(SessionOutcome outcome) {
        if (phase_ == Phase::Done) return;
        phase_ = Phase::Done;
        in_.queue.release();
        in_.stop.unwatch();
        std::shared_ptr<Session> keep = std::move(self_);
        if (socket_) {
            // Disconnecting first stops abort from calling back into on_disconnected. It also has
            // to come before the destroyed connection is made, as it would remove that one too.
            socket_->disconnect();
            socket_->abort();
            // The timers still pointing at this session go with the socket; the
            // session lives until then.
            QObject::connect(socket_, &QObject::destroyed, [keep] {});
            socket_->deleteLater();
            socket_ = nullptr;
            ticker_ = nullptr;
        }
        auto done = std::move(done_);
        if (done) done(std::move(outcome));
    }

    SessionInput in_;
    std::function<void(SessionOutcome)> done_;
    std::shared_ptr<Session> self_;
    Phase phase_ = Phase::Connecting;
    QWebSocket* socket_ = nullptr;
    QTimer* ticker_ = nullptr;
    bool close_frame_ = false;
    int64_t message_bytes_ = 0;  // of the message being received, so far
    bool oversized_ = false;     // a message went past kMaxIncomingMessageBytes
    std::vector<float> pending_;
    double audio_sec_ = 0.0;
    uint64_t segments_ = 0;
    std::chrono::steady_clock::time_point last_send_{};
    std::shared_ptr<std::atomic<bool>> scheduled_ = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> poke_;
};

}  // namespace

void run_deepgram_session(SessionInput input, std::function<void(SessionOutcome)> done) {
    // The shared holder keeps the lambda copyable while the input and the callback are still
    // moved, not copied, into the session.
    auto shared = std::make_shared<std::pair<SessionInput, std::function<void(SessionOutcome)>>>(std::move(input),
                                                                                                  std::move(done));
    Runtime::get().post([shared] {
        auto session = std::make_shared<Session>(std::move(shared->first), std::move(shared->second));
        session->start();
    });
}

}  // namespace app::stt
