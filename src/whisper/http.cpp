/*
 * Carries one blocking HTTP exchange from a task thread to the runtime thread and back. http_call
 * posts a copy of the request and waits on a future; send starts it with Qt and ties a timer and a
 * size check to the reply. Those two only abort the reply, so timeouts, oversized bodies and
 * normal ends all meet in the finished handler, which sorts the result and fills the promise.
 */
#include "whisper/http.h"

#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "lib/runtime.h"

namespace app::whisper {

namespace {

// One manager for the local server's requests, on the runtime thread.
QNetworkAccessManager* manager() {
    // Created on the first request. Qt allows a network manager to be used only on the thread it
    // lives in, so send has to run on the runtime thread. With manual redirects a 302 comes back
    // as an ordinary answer and is not followed.
    static QNetworkAccessManager* m = [] {
        auto* n = new QNetworkAccessManager(Runtime::get().context());
        n->setProxy(QNetworkProxy::NoProxy);
        n->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        return n;
    }();
    return m;
}

void send(const HttpCall& call, std::shared_ptr<std::promise<HttpOutcome>> promise) {
    QNetworkRequest request(QUrl(QString::fromStdString(call.url)));
    QNetworkReply* reply = nullptr;
    // Any method other than POST goes out as a GET, and its form is ignored.
    if (call.method == "POST") {
        auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        for (const auto& p : call.form) {
            QHttpPart part;
            QString disposition = QStringLiteral("form-data; name=\"%1\"").arg(QString::fromStdString(p.name));
            if (!p.file_name.empty()) {
                disposition += QStringLiteral("; filename=\"%1\"").arg(QString::fromStdString(p.file_name));
                part.setHeader(QNetworkRequest::ContentTypeHeader, QString::fromStdString(p.content_type));
            }
            part.setHeader(QNetworkRequest::ContentDispositionHeader, disposition);
            part.setBody(QByteArray::fromStdString(p.data));
            multipart->append(part);
        }
        reply = manager()->post(request, multipart);
        // Qt reads the multipart while sending, so it has to live as long as the reply, which now
        // deletes it.
        multipart->setParent(reply);
    } else {
        reply = manager()->get(request);
    }
    // Owned by the reply, so it cannot fire once the reply is deleted. It is not restarted when
    // data arrives, so the limit covers the whole exchange, not the gaps between pieces.
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    auto timed_out = std::make_shared<bool>(false);
    QObject::connect(timer, &QTimer::timeout, reply, [reply, timed_out] {
        *timed_out = true;
        reply->abort();
    });
    timer->start(call.limit);
    // The body stays in the reply until the end: past its bound, Qt stops
    // reading the socket and the request ends.
    const size_t max_body = call.max_body_bytes;
    auto too_long = std::make_shared<bool>(false);
    // The extra byte lets an oversized body be noticed: with 1048576 allowed the buffer takes
    // 1048577, which the check below sees as too many. A buffer of exactly the bound would fill
    // and then stall until the timer ran out. It also keeps a bound of 0 from becoming Qt's 0,
    // which means unlimited.
    reply->setReadBufferSize(qint64(std::min<size_t>(max_body, size_t(1) << 40)) + 1);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, too_long, max_body] {
        if (!*too_long && uint64_t(reply->bytesAvailable()) > max_body) {
            *too_long = true;
            reply->abort();
        }
    });
    const std::string url = call.url;
    // Runs after an abort too, so a timeout also reaches the waiting caller. deleteLater takes
    // effect back in the event loop, which leaves the reply readable for the rest of this handler.
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, promise, url, timed_out, too_long, max_body] {
        reply->deleteLater();
        HttpOutcome out;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const bool answered = status.isValid() && status.toInt() > 0;
        const auto error = reply->error();
        // Qt marks 4xx and 5xx answers as errors; they are answers here.
        const bool transport_error = error != QNetworkReply::NoError &&
                                     (error < QNetworkReply::ContentAccessDenied || *timed_out || !answered);
        // Without a status nothing was answered, for example on a refused connection or an early
        // timeout. A limit that runs out after the status arrived is a body error instead. A 404
        // has an error code above ContentAccessDenied, so it passes as an answer.
        if (!answered) {
            out.error = "error sending request for url (" + url + ")";
        } else if (transport_error || *too_long || uint64_t(reply->bytesAvailable()) > max_body) {
            out.error = "request or response body error for url (" + url + ")";
        } else {
            HttpAnswer a;
            a.status = status.toInt();
            a.reason = reason_phrase(a.status);
            a.body = reply->readAll().toStdString();
            out.answer = std::move(a);
        }
        promise->set_value(std::move(out));
    });
}

}  // namespace

// Waiting on the runtime thread would block the very loop that has to send the request and fill
// the promise.
HttpOutcome http_call(const HttpCall& call) {
    auto promise = std::make_shared<std::promise<HttpOutcome>>();
    auto future = promise->get_future();
    Runtime::get().post([call, promise] { send(call, promise); });
    try {
        return future.get();
    } catch (const std::exception&) {
        return HttpOutcome{std::nullopt, "error sending request for url (" + call.url + ")"};
    }
}

std::string reason_phrase(int status) {
    // The registry's phrases; 413 and 422 keep the names most clients still print.
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

// Words every status below 500 as a client error, so it suits statuses from 400 up; the worker
// calls it for 400 to 599. 503 is shown as "503 Service Unavailable", and 599, which has no phrase
// in the table, as "599".
std::string status_error_text(int status, const std::string& url) {
    const char* kind = status >= 500 ? "HTTP status server error" : "HTTP status client error";
    const std::string reason = reason_phrase(status);
    const std::string code = fmt::format("{:03}", status);
    return fmt::format("{} ({}) for url ({})", kind, reason.empty() ? code : code + " " + reason, url);
}

}  // namespace app::whisper
