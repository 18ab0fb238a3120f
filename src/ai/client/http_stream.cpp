#include "ai/client/http_stream.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include "lib/runtime.h"

namespace app::ai {

QNetworkAccessManager& answer_client() {
    // Lives until the process ends, like the runtime thread that owns it.
    static QNetworkAccessManager* client = [] {
        auto* manager = new QNetworkAccessManager(Runtime::get().context());
        manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        return manager;
    }();
    return *client;
}

bool has_control_character(std::string_view value) {
    // A tab too: HTTP allows it in a value, but no key holds one, and a server
    // would trim or split on it.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

namespace {

class QtHttpStream : public HttpStream {
public:
    QtHttpStream(HttpStreamRequest request, StreamLimits limits, HttpStreamHandlers handlers)
        : handlers_(std::move(handlers)) {
        for (const auto& [name, value] : request.headers) {
            if (has_control_character(value)) {
                // Qt would send it or fail obscurely; refuse before anything leaves.
                for (auto& header : request.headers) std::fill(header.second.begin(), header.second.end(), '\0');
                // Returning here leaves reply_ null, which cancel() and the destructor test for.
                refuse("a header value holds a control character, so the request was not sent");
                return;
            }
        }
        QNetworkRequest req(QUrl(QString::fromStdString(request.url)));
        // A request that carries a key never follows a redirect.
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        for (const auto& [name, value] : request.headers)
            req.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));

        reply_ = answer_client().post(req, QByteArray::fromStdString(request.body));
        // Our connections and timers hang off this object, so dropping it
        // leaves the reply's own (internal) connections alone.
        guard_ = new QObject(reply_);
        QObject* ctx = guard_;

        connect_timer_ = new QTimer(ctx);
        connect_timer_->setSingleShot(true);
        QObject::connect(connect_timer_, &QTimer::timeout, ctx, [this] { time_out("the connection timed out"); });
        connect_timer_->start(limits.connect);
        // Either signal ends the connect phase: encrypted comes after the TLS handshake, while a
        // plain connection only gives requestSent. A status stops the timer as well.
        auto connected = [this] { connect_timer_->stop(); };
        QObject::connect(reply_, &QNetworkReply::encrypted, ctx, connected);
        QObject::connect(reply_, &QNetworkReply::requestSent, ctx, connected);

        auto* total = new QTimer(ctx);
        total->setSingleShot(true);
        QObject::connect(total, &QTimer::timeout, ctx, [this] { time_out("the request timed out"); });
        // Runs from the post to the end of the body and isn't restarted by incoming data, so a
        // long answer has to fit within it too.
        total->start(limits.total);

        QObject::connect(reply_, &QNetworkReply::metaDataChanged, ctx, [this] { status_arrived(); });
        QObject::connect(reply_, &QNetworkReply::readyRead, ctx, [this] { read_body(); });
        QObject::connect(reply_, &QNetworkReply::finished, ctx, [this] { finished(); });
        // The key now lives only in the request Qt holds.
        for (auto& header : request.headers) std::fill(header.second.begin(), header.second.end(), '\0');
    }

    ~QtHttpStream() override {
        *alive_ = false;
        cancel();
    }

    void cancel() override {
        done_ = true;
        // Our connections are cut before the abort, so the finished signal it raises doesn't reach
        // this object and no outcome is reported. deleteLater only schedules the deletion, which
        // keeps the returned pointer usable for the abort.
        if (reply_) release()->abort();
    }

private:
    void refuse(std::string text) {
        // Reported from the event loop, as every other outcome is.
        auto alive = alive_;
        // Called directly, the handler would run inside the constructor, before the caller has its
        // stream. The lambda holds its own share of the flag and tests it first, because done_
        // can't be read once the object is gone.
        QTimer::singleShot(0, Runtime::get().context(), [this, alive, text = std::move(text)] {
            if (!*alive || done_) return;
            done_ = true;
            if (handlers_.on_failed) handlers_.on_failed(text);
        });
    }

    // Drops our connections and timers and lets the reply go later.
    QNetworkReply* release() {
        // Needs a non-null reply_. The connect timer is a child of guard_ and dies with it, so its
        // pointer is cleared too.
        QNetworkReply* reply = reply_;
        reply_ = nullptr;
        delete guard_;
        guard_ = nullptr;
        connect_timer_ = nullptr;
        reply->deleteLater();
        return reply;
    }

    void status_arrived() {
        if (done_ || status_sent_ || !reply_) return;
        const QVariant code = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!code.isValid()) return;
        status_sent_ = true;
        status_ = code.toInt();
        connect_timer_->stop();
        if (handlers_.on_status) handlers_.on_status(status_);
    }

    void read_body() {
        if (done_ || !reply_) return;
        // Makes sure the status goes out before any data. While there is none, the bytes stay in
        // the reply for a later call.
        status_arrived();
        if (!status_sent_) return;
        const QByteArray bytes = reply_->readAll();
        if (!bytes.isEmpty() && handlers_.on_data)
            handlers_.on_data(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    }

    void time_out(const char* text) {
        if (done_ || !reply_) return;
        // Must be set before the abort, which emits finished while still running; finished() then
        // reports this text and not Qt's own for a cancelled request.
        timeout_text_ = text;
        reply_->abort();  // finishes the reply with its error
    }

    void finished() {
        if (done_ || !reply_) return;
        // Delivers the bytes that came with the end of the reply. on_data may call cancel()
        // meanwhile, so done_ is tested again.
        read_body();
        if (done_) return;
        const QNetworkReply::NetworkError error = reply_->error();
        // For a status that is no success Qt reports an error named after the
        // status (201 up); its body has still been read to the end.
        const bool failing_status = status_sent_ && (status_ < 200 || status_ > 299);
        // A 404 gives ContentNotFoundError (203), which counts as complete, so the caller gets
        // on_finished and can use the error body. A connection closed midway gives
        // RemoteHostClosedError (2) and fails, whatever the status.
        const bool body_complete =
            timeout_text_.empty() &&
            (error == QNetworkReply::NoError ||
             (failing_status && error >= QNetworkReply::ContentAccessDenied && error != QNetworkReply::ProtocolFailure));
        // Taken while reply_ is still set, since release() clears it.
        std::string text = timeout_text_.empty() ? reply_->errorString().toStdString() : timeout_text_;
        done_ = true;
        release();
        if (body_complete) {
            if (handlers_.on_finished) handlers_.on_finished();
        } else if (handlers_.on_failed) {
            handlers_.on_failed(std::move(text));
        }
    }

    HttpStreamHandlers handlers_;
    QNetworkReply* reply_ = nullptr;
    QObject* guard_ = nullptr;
    QTimer* connect_timer_ = nullptr;
    std::string timeout_text_;
    bool status_sent_ = false;
    int status_ = 0;
    bool done_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

};

}  // namespace

std::unique_ptr<HttpStream> start_http_stream(HttpStreamRequest request, StreamLimits limits,
                                              HttpStreamHandlers handlers) {
    // Destroying the returned stream cancels the request without calling a handler.
    return std::make_unique<QtHttpStream>(std::move(request), limits, std::move(handlers));
}

}  // namespace app::ai
