/*
 * Downloads a server archive and a model, checks each against its SHA-256 digest and installs both
 * under one folder. The asset table comes from build macros or an override file and is settled
 * once. For a network address, a DownloadJob on the runtime thread passes pieces to a FileWriter,
 * whose blocking jobs do the disk work, while the caller waits on a future and so must not be the
 * runtime thread. An archive beside the program is copied under the same checks. Installing
 * removes the installed.ok marker first and writes it last, so a failed run leaves none.
 */
#include "whisper/assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "lib/dispatcher.h"
#include "lib/file_write.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/service_urls.h"
#include "lib/states.h"
#include "modules/readers.h"
#include "platform/dynamic_library.h"
#include "whisper/async.h"

#ifndef QUORVINEL_WHISPER_SERVER_URL
// The #ifndef tests only the address, so a build that sets it has to set the digest and the size
// with it; the three describe one file.
#define QUORVINEL_WHISPER_SERVER_URL ""
#define QUORVINEL_WHISPER_SERVER_SHA256 ""
#define QUORVINEL_WHISPER_SERVER_SIZE 0
#endif
#ifdef QUORVINEL_BUILT_SERVER_HEADER
#include QUORVINEL_BUILT_SERVER_HEADER
#endif
#ifndef QUORVINEL_WHISPER_MODEL_URL
#define QUORVINEL_WHISPER_MODEL_URL ""
#define QUORVINEL_WHISPER_MODEL_SHA256 ""
#define QUORVINEL_WHISPER_MODEL_SIZE 0
#endif

namespace fs = std::filesystem;

namespace app::whisper {

namespace {

constexpr std::string_view kAssetsTarget = "app_lib::whisper::assets";
constexpr std::string_view kCommandsTarget = "app_lib::copilot_commands";
// A report needs more than this many bytes since the last one, so the smallest regular step is
// 1,048,576 bytes. At 1,048,575 bytes nothing is sent yet, unless the file is complete.
constexpr uint64_t kReportStep = 0xFFFFF;

// Takes the code as an argument so that a caller can save errno before another call changes it.
std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Digests are later compared as plain text with Qt's toHex(), which gives lowercase. An uppercase
// digest could therefore not match, so it is refused here, before anything is downloaded.
bool is_hex_digest(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_loopback_host(const QString& host) {
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1") ||
           host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

bool hop_allowed(const QUrl& from, const QUrl& to) {
    if (!to.isValid() || to.host().isEmpty()) return false;
    if (to.scheme() == QLatin1String("https")) return true;
    return to.scheme() == QLatin1String("http") && from.scheme() == QLatin1String("http") && is_loopback_host(to.host());
}

// Reads one entry of an override table and checks it in full, so that a bad value is reported with
// its key rather than showing up halfway through an install.
Result<DownloadAsset> read_asset(const nlohmann::json& root, const char* key) {
    auto it = root.find(key);
    if (it == root.end() || !it->is_object()) return err(std::string("missing object \"") + key + "\"");
    DownloadAsset a;
    auto url = it->find("url");
    auto size = it->find("size");
    auto sha = it->find("sha256");
    if (url == it->end() || !url->is_string()) return err(std::string(key) + ".url must be a string");
    // The parser marks only whole numbers without a minus sign as unsigned, so -5, 1.0 and "100"
    // are all refused here.
    if (size == it->end() || !size->is_number_unsigned()) return err(std::string(key) + ".size must be a whole number");
    if (sha == it->end() || !sha->is_string()) return err(std::string(key) + ".sha256 must be a string");
    a.url = url->get<std::string>();
    a.size = size->get<uint64_t>();
    a.sha256 = sha->get<std::string>();
    if (!is_hex_digest(a.sha256)) return err(std::string(key) + ".sha256 must be 64 lowercase hexadecimal characters");
    QUrl parsed(QString::fromStdString(a.url), QUrl::StrictMode);
    const bool https = parsed.scheme() == QLatin1String("https");
    const bool http = parsed.scheme() == QLatin1String("http") && is_loopback_host(parsed.host());
    // A file: address fails this test, so an override table cannot name a local file. Such an
    // address enters the table only through built_server_archive().
    if (!parsed.isValid() || parsed.host().isEmpty() || !(https || http))
        return err(std::string(key) + ".url must be https, or http on a loopback host");
    return a;
}

}  // namespace

// Applies the same rule as DownloadJob::on_redirect to addresses given as UTF-8 text, without
// needing a network request.
bool redirect_allowed(std::string_view from, std::string_view to) {
    return hop_allowed(QUrl(QString::fromUtf8(from.data(), qsizetype(from.size()))),
                       QUrl(QString::fromUtf8(to.data(), qsizetype(to.size()))));
}

namespace {

// The server archive that the build packed beside the program, as a file:
// address of the program's own folder; empty when this build has none.
DownloadAsset built_server_archive() {
#ifdef QUORVINEL_BUILT_SERVER_FILE
    auto dir = platform::program_directory();
    if (!dir) return {};
    const QString path = QString::fromStdString((*dir / QUORVINEL_BUILT_SERVER_FILE).string());
    // The path is percent-encoded, so a space or a # in the folder name survives as part of the
    // address. download_with_progress turns it back into a path with toLocalFile().
    return {QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded).toStdString(), QUORVINEL_BUILT_SERVER_SHA256,
            uint64_t(QUORVINEL_BUILT_SERVER_SIZE)};
#else
    return {QUORVINEL_WHISPER_SERVER_URL, QUORVINEL_WHISPER_SERVER_SHA256, uint64_t(QUORVINEL_WHISPER_SERVER_SIZE)};
#endif
}

}  // namespace

AssetTable builtin_assets() {
    return AssetTable{
        built_server_archive(),
        {QUORVINEL_WHISPER_MODEL_URL, QUORVINEL_WHISPER_MODEL_SHA256, uint64_t(QUORVINEL_WHISPER_MODEL_SIZE)},
    };
}

Result<AssetTable> parse_asset_table(std::string_view json_text) {
    // The last argument turns exceptions off: broken text comes back as a discarded value, which
    // the next line reports as an ordinary error.
    auto root = nlohmann::json::parse(json_text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return err("not a JSON object");
    // Without "server", the build's own server archive stays.
    AssetTable table;
    // A "server" entry that is present but faulty refuses the whole table; only a missing one
    // falls back to the built-in archive. "model" has no fallback and must be given.
    if (root.contains("server")) {
        auto server = read_asset(root, "server");
        if (!server) return err(server.error());
        table.server = std::move(*server);
    } else {
        table.server = builtin_assets().server;
    }
    auto model = read_asset(root, "model");
    if (!model) return err(model.error());
    table.model = std::move(*model);
    return table;
}

const AssetTable& active_assets() {
    // The table is built on the first call, and the language makes that initialisation safe when
    // threads race for it. Later edits to the override file have no effect while the program runs,
    // and the returned reference stays valid.
    static const AssetTable table = [] {
        auto file = whisper_assets_override();
        if (!file) return builtin_assets();
        std::ifstream in(*file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // A file that could not be opened leaves the stream in a failed state, which is reported
        // as unreadable. An empty file opens well and is refused by the parser instead.
        auto parsed = in ? parse_asset_table(text.str()) : Result<AssetTable>(err("cannot be read"));
        if (!parsed) {
            log::error(kAssetsTarget, "QUORVINEL_WHISPER_ASSETS {} refused: {}", file->string(), parsed.error());
            // A refused override is dropped as a whole; its valid parts are not mixed with the
            // built-in table.
            return builtin_assets();
        }
        return *parsed;
    }();
    return table;
}

std::string_view stage_name(InstallStage stage) { return stage == InstallStage::Server ? "server" : "model"; }

nlohmann::ordered_json to_json(const InstallProgress& p) {
    nlohmann::ordered_json j;
    j["stage"] = stage_name(p.stage);
    j["downloadedBytes"] = p.downloaded_bytes;
    j["totalBytes"] = p.total_bytes;
    return j;
}

// The text is written to be shown: the install command returns it as its error and logs it. A
// checksum error leaves out the detail, since the address goes to the log where the mismatch is
// found.
std::string WhisperDownloadError::display() const {
    switch (kind) {
        case Kind::Download: return "Download failed: " + detail;
        case Kind::Checksum: return "Downloaded file did not match its expected checksum, so it was discarded";
        case Kind::Io: return "Could not write Whisper files: " + detail;
        case Kind::Format: return "The Whisper download is not in the expected format";
        case Kind::Unavailable:
            return "This build has no local Whisper engine. Choose Deepgram (cloud) under Transcription in "
                   "Settings instead";
    }
    return detail;
}

// ---- download ----------------------------------------------------------------

namespace {

// Writes the pieces of one download in order, one blocking job at a time.
// Every method but the jobs runs on the runtime thread; `done` callbacks are
// posted back there.
class FileWriter : public std::enable_shared_from_this<FileWriter> {
public:
    explicit FileWriter(fs::path path) : path_(std::move(path)) {}
    ~FileWriter() {
        // finish() takes the descriptor and leaves -1 behind, so this closes only a file that the
        // finishing step did not, and no descriptor is closed twice.
        if (fd_ >= 0) ::close(fd_);
    }

    // Creates or truncates the file; done(error text or empty).
    void open(std::function<void(std::string)> done) {
        // The job holds a shared pointer, so the writer outlives its owner until the file is open.
        // The same holds for the drain jobs.
        auto self = shared_from_this();
        Runtime::get().spawn_blocking([self, done = std::move(done)]() mutable {
            int fd = ::open(self->path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            std::string error = fd < 0 ? errno_text(errno) : std::string();
            {
                std::lock_guard lock(self->mu_);
                self->fd_ = fd;
            }
            // The descriptor is stored before this post, so a caller that waits for done before it
            // pushes can rely on fd_ being set.
            Runtime::get().post([done = std::move(done), error] { done(error); });
        });
    }

    // Queues a piece; the first write error is kept and reported by error().
    void push(QByteArray piece) {
        std::lock_guard lock(mu_);
        pending_bytes_ += uint64_t(piece.size());
        queue_.push_back(std::move(piece));
        // At most one drain job exists at a time, which keeps the pieces in order. If one is
        // running, it finds the new piece by itself on its next turn of the loop.
        if (!draining_) start_drain_locked();
    }
    uint64_t pending_bytes() {
        std::lock_guard lock(mu_);
        return pending_bytes_;
    }
    std::string error() {
        std::lock_guard lock(mu_);
        return error_;
    }
    // Called on the runtime thread whenever a drain job has emptied the queue.
    void on_drained(std::function<void()> fn) { drained_ = std::move(fn); }

    // After every queued write: closes the file (and deletes it when asked);
    // done(first error or empty).
    void finish(bool remove, std::function<void(std::string)> done) {
        std::lock_guard lock(mu_);
        // A running drain job sees this flag once the queue is empty, so all pieces pushed earlier
        // are written before the file is closed.
        finishing_ = true;
        remove_ = remove;
        finish_done_ = std::move(done);
        if (remove) {
            // The file is to be deleted, so waiting pieces are dropped with their count. A piece
            // already taken by the drain job was subtracted when it left the queue.
            pending_bytes_ = 0;
            queue_.clear();
        }
        if (!draining_) start_drain_locked();
    }

private:
    void start_drain_locked() {
        draining_ = true;
        auto self = shared_from_this();
        Runtime::get().spawn_blocking([self] { self->drain(); });
    }

    void drain() {
        // Each turn takes one piece under the lock and writes it without the lock, so a slow disk
        // does not block the runtime thread in push() or pending_bytes().
        for (;;) {
            QByteArray piece;
            std::function<void(std::string)> finish_done;
            bool remove = false;
            {
                std::lock_guard lock(mu_);
                if (queue_.empty()) {
                    // Cleared under the same lock that found the queue empty. A push that comes
                    // later then sees false and starts a new job; with a gap between the two
                    // steps, its piece could stay in the queue with no job to write it.
                    draining_ = false;
                    if (!finishing_) {
                        // Posted rather than called, because drained_ belongs to the runtime
                        // thread and this code runs in a blocking job.
                        Runtime::get().post([self = shared_from_this()] {
                            if (self->drained_) self->drained_();
                        });
                        return;
                    }
                    finish_done = std::move(finish_done_);
                    finishing_ = false;
                    remove = remove_;
                } else {
                    piece = std::move(queue_.front());
                    queue_.pop_front();
                    pending_bytes_ -= uint64_t(piece.size());
                }
            }
            // A set callback is what marks the finishing turn, so finish() has to be given a
            // non-empty one.
            if (finish_done) {
                std::string error;
                int fd;
                {
                    std::lock_guard lock(mu_);
                    fd = fd_;
                    fd_ = -1;
                    error = error_;
                }
                // Some file systems report a failed write only at close, so its result counts too,
                // but it does not replace an earlier write error.
                if (fd >= 0 && ::close(fd) != 0 && error.empty()) error = errno_text(errno);
                if (remove) {
                    std::error_code ec;
                    fs::remove(path_, ec);  // a failed delete is ignored
                }
                Runtime::get().post([finish_done = std::move(finish_done), error] { finish_done(error); });
                return;
            }
            write_piece(piece);
        }
    }

    void write_piece(const QByteArray& piece) {
        int fd;
        {
            std::lock_guard lock(mu_);
            // After the first error the remaining pieces are taken from the queue but not written.
            // The queue still empties, so finish() completes and can report that error.
            if (!error_.empty()) return;
            fd = fd_;
        }
        const char* p = piece.constData();
        size_t left = size_t(piece.size());
        while (left > 0) {
            // write() may take fewer bytes than offered. If it takes 4,096 of 10,000, the pointer
            // moves on and 5,904 remain for the next turn. An interrupted call has written nothing
            // and is repeated.
            ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                std::lock_guard lock(mu_);
                error_ = errno_text(errno);
                return;
            }
            p += n;
            left -= size_t(n);
        }
    }

    const fs::path path_;
    // Guards all the fields below except drained_. path_ is constant and needs no lock.
    std::mutex mu_;
    // Is -1 before the file is open, after a failed open, and again once the finishing step has
    // taken the descriptor.
    int fd_ = -1;
    std::deque<QByteArray> queue_;
    uint64_t pending_bytes_ = 0;
    bool draining_ = false;
    bool finishing_ = false;
    bool remove_ = false;
    std::string error_;
    std::function<void(std::string)> finish_done_;
    std::function<void()> drained_;  // runtime thread only
};

// One download as a state machine on the runtime thread.
class DownloadJob : public std::enable_shared_from_this<DownloadJob> {
public:
    DownloadJob(DownloadAsset asset, fs::path path, InstallStage stage, ProgressFn progress, DownloadLimits limits,
                std::shared_ptr<std::promise<InstallOutcome>> promise)
        : asset_(std::move(asset)),
          path_(std::move(path)),
          stage_(stage),
          progress_(std::move(progress)),
          limits_(limits),
          promise_(std::move(promise)),
          hash_(QCryptographicHash::Sha256) {}

    // Must run on the runtime thread, where download_with_progress posts it. The connections below
    // hold shared pointers to the job and keep it alive until resolve() has the manager deleted.
    void start() {
        auto self = shared_from_this();
        QObject* ctx = Runtime::get().context();
        // The system's proxy settings apply, as for the other clients (Qt
        // never sends a loopback address through a proxy).
        manager_ = new QNetworkAccessManager(ctx);
        at_ = QUrl(QString::fromStdString(asset_.url));
        QNetworkRequest request(at_);
        // Each redirect is checked before it is followed.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
        request.setMaximumRedirectsAllowed(10);
        reply_ = manager_->get(request);
        // Once this much unread data waits in the reply, Qt stops reading from the socket. Without
        // the limit, a paused consume() would let the body pile up in memory.
        reply_->setReadBufferSize(kReadBuffer);
        // All connections use manager_ as their context object; fail_and_stop relies on that to
        // cut every one from the reply in a single call.
        QObject::connect(reply_, &QNetworkReply::redirected, manager_, [self](const QUrl& to) { self->on_redirect(to); });

        timer_ = new QTimer(manager_);
        timer_->setSingleShot(true);
        // One timer serves two waits: first for the request to go out, then for silence between
        // pieces of data. waiting_for_body_ tells which limit ran out.
        QObject::connect(timer_, &QTimer::timeout, manager_, [self] {
            self->fail_and_stop(WhisperDownloadError::download(self->waiting_for_body_
                                                                   ? "no data received for " + seconds(self->limits_.stall)
                                                                   : "no connection within " + seconds(self->limits_.connect)),
                                false);
        });
        timer_->start(limits_.connect);
        QObject::connect(reply_, &QNetworkReply::requestSent, manager_, [self] {
            self->waiting_for_body_ = true;
            self->timer_->start(self->limits_.stall);
        });
        QObject::connect(reply_, &QNetworkReply::metaDataChanged, manager_, [self] { self->on_headers(); });
        QObject::connect(reply_, &QNetworkReply::readyRead, manager_, [self] {
            if (self->waiting_for_body_) self->timer_->start(self->limits_.stall);
            // Headers go first, because they decide whether a writer is created at all; consume()
            // does nothing until the file is open.
            self->on_headers();
            self->consume();
        });
        QObject::connect(reply_, &QNetworkReply::finished, manager_, [self] { self->on_finished(); });
    }

private:
    static constexpr qint64 kReadBuffer = 1 << 20;
    static constexpr uint64_t kMaxQueued = 8u << 20;

    static std::string seconds(std::chrono::milliseconds ms) {
        auto s = std::chrono::duration<double>(ms).count();
        return fmt::format("{:g} seconds", s);
    }

    int status() const { return reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

    // The address rule of the asset table holds for every hop: https stays
    // https, and http may only go to a loopback host.
    void on_redirect(const QUrl& to) {
        if (done_) return;
        if (!hop_allowed(at_, to))
            return fail_and_stop(WhisperDownloadError::download("refused the redirect to " + to.toDisplayString().toStdString() +
                                                                ": only https, or http on a loopback host, is followed"),
                                 false);
        // The next hop is judged from this address, not from the first one. After http on loopback
        // has led to https, a further redirect back to http is refused.
        at_ = to;
        // Under the user-verified policy, Qt waits for this signal before it follows the redirect.
        Q_EMIT reply_->redirectAllowed();
    }

    void on_headers() {
        // Three signals lead here, and headers_seen_ lets the final response be handled only once.
        // A second pass would create another writer and truncate the file again.
        if (done_ || headers_seen_ || !reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return;
        // A redirect's own headers come first; wait for the final response.
        const int code = status();
        if (code >= 300 && code < 400 &&
            (reply_->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid() || reply_->hasRawHeader("Location")))
            return;
        headers_seen_ = true;
        if (code >= 400 && code <= 599) {
            bad_status_ = true;  // the reply's own error text comes with `finished`
            return;
        }
        // Created only after the status is accepted, so an error response from the server does not
        // touch a file already at the path.
        writer_ = std::make_shared<FileWriter>(path_);
        // The job owns the writer and the writer keeps this callback, so a shared pointer here
        // would form a cycle and neither would be freed.
        std::weak_ptr<DownloadJob> weak = shared_from_this();
        writer_->on_drained([weak] {
            if (auto self = weak.lock()) self->consume();
        });
        writer_->open([self = shared_from_this()](std::string error) {
            if (self->done_) return;
            if (!error.empty()) return self->fail_and_stop(WhisperDownloadError::io(error), false);
            self->file_open_ = true;
            // Data, or even the end of the body, may have arrived while the file was being opened,
            // and no further signal need follow; this call picks it up.
            self->consume();
        });
    }

    void consume() {
        // Runs after new data, after the file opens, after the writer empties its queue and at the
        // end of the reply. Each can be the last event, so completion is tested at the bottom
        // every time.
        if (done_ || !file_open_) return;
        while (reply_->bytesAvailable() > 0) {
            // The test precedes a read of at most 1 MiB, so the queue can pass the 8 MiB limit by
            // one piece and reach 9 MiB at most. What is not read stays in the reply.
            if (writer_->pending_bytes() > kMaxQueued) return;  // resumed when the writer catches up
            QByteArray piece = reply_->read(kReadBuffer);
            if (piece.isEmpty()) break;
            if (waiting_for_body_) timer_->start(limits_.stall);
            received_ += uint64_t(piece.size());
            // A body longer than declared cannot match the digest, so it is cut off at once
            // instead of filling the disk. One that is too short is caught by the digest in
            // complete().
            if (received_ > asset_.size) return fail_and_stop(WhisperDownloadError::checksum(), true);
            if (std::string e = writer_->error(); !e.empty()) return fail_and_stop(WhisperDownloadError::io(e), false);
            hash_.addData(piece);
            writer_->push(std::move(piece));
            // The second test sends a report at exactly the full size, however small the step.
            // With a size of 2,500,000 and a last report at 2,097,152, the step of 402,848 fails
            // the first test, yet the report goes out. The digest is still unchecked then, so full
            // progress does not mean success.
            if (received_ - last_report_ > kReportStep || received_ == asset_.size) {
                last_report_ = received_;
                if (progress_) progress_(InstallProgress{stage_, received_, asset_.size});
            }
        }
        if (finished_) complete();
    }

    void on_finished() {
        if (done_) return;
        // Set before consume(), which calls complete() only with this flag. If the file is not
        // open yet or the queue is full, a later consume() finishes the job.
        finished_ = true;
        if (reply_->error() != QNetworkReply::NoError) {
            fail_and_stop(WhisperDownloadError::download(reply_->errorString().toStdString()), false);
            return;
        }
        on_headers();
        if (!headers_seen_) return fail_and_stop(WhisperDownloadError::download("no response"), false);
        consume();
    }

    // The body has ended and all of it went to the writer.
    void complete() {
        // The reply can end with data still unread; closing the file now would cut off its tail.
        if (done_ || reply_->bytesAvailable() > 0) return;
        done_ = true;
        timer_->stop();
        writer_->finish(false, [self = shared_from_this()](std::string error) {
            // A write error is reported ahead of the digest. The hash covers the bytes received,
            // so it could match although the disk does not hold them all.
            if (!error.empty()) return self->resolve(WhisperDownloadError::io(error));
            const std::string digest = self->hash_.result().toHex().toStdString();
            if (digest == self->asset_.sha256) return self->resolve(std::nullopt);
            // A mismatch: the file goes, then the log line.
            auto path = self->path_;
            Runtime::get().spawn_blocking([self, path] {
                std::error_code ec;
                fs::remove(path, ec);
                log::error(kAssetsTarget, "checksum mismatch for {}", self->asset_.url);
                Runtime::get().post([self] { self->resolve(WhisperDownloadError::checksum()); });
            });
        });
    }

    void fail_and_stop(WhisperDownloadError error, bool remove_file) {
        if (done_) return;
        // Set before abort(), which can emit finished at once; together with the disconnect this
        // keeps the first error as the result.
        done_ = true;
        timer_->stop();
        QObject::disconnect(reply_, nullptr, manager_, nullptr);
        reply_->abort();
        if (!writer_) return resolve(std::move(error));
        // The outcome is delivered only after the writer has closed the file, so the caller can
        // reuse the path. The writer's own error is ignored in favour of the one that stopped the
        // download.
        writer_->finish(remove_file, [self = shared_from_this(), error = std::move(error)](std::string) mutable {
            self->resolve(std::move(error));
        });
    }

    void resolve(InstallOutcome outcome) {
        if (resolved_) return;
        resolved_ = true;
        // The reply and the timer are children of the manager and go with it, and so do the
        // connections that hold the job. The deletion is deferred because this may run inside one
        // of their signals.
        if (manager_) manager_->deleteLater();
        manager_ = nullptr;
        promise_->set_value(std::move(outcome));
    }

    DownloadAsset asset_;
    fs::path path_;
    InstallStage stage_;
    ProgressFn progress_;
    DownloadLimits limits_;
    std::shared_ptr<std::promise<InstallOutcome>> promise_;
    QCryptographicHash hash_;
    QNetworkAccessManager* manager_ = nullptr;
    QNetworkReply* reply_ = nullptr;
    QUrl at_;  // the address of the current hop
    QTimer* timer_ = nullptr;
    std::shared_ptr<FileWriter> writer_;
    // Counts bytes taken from the reply; part of them may still be waiting in the writer's queue.
    uint64_t received_ = 0;
    uint64_t last_report_ = 0;
    bool waiting_for_body_ = false;
    bool headers_seen_ = false;
    bool bad_status_ = false;
    bool file_open_ = false;
    bool finished_ = false;
    // No more input is handled, though the writer may still be busy. resolved_ comes later, when
    // the waiting caller gets its result.
    bool done_ = false;
    bool resolved_ = false;
};

}  // namespace

namespace {

// The local-file source: the server archive beside the program, read like a
// download (size limit, digest, progress), a blocking job on the pool.
InstallOutcome copy_local_asset(const DownloadAsset& asset, const fs::path& source, const fs::path& path,
                                InstallStage stage, const ProgressFn& progress) {
    // The lambda can capture by reference because run_blocking returns its result, so the
    // arguments outlive the job. Progress is called from this job, not from the runtime thread as
    // in DownloadJob.
    auto copied = run_blocking([&]() -> InstallOutcome {
        int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            return WhisperDownloadError::download("the server archive that comes with the program cannot be read (" +
                                                  source.string() + ": " + errno_text(errno) + ")");
        int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) {
            // Saved before the next call, since close() may change errno.
            const std::string e = errno_text(errno);
            ::close(in);
            return WhisperDownloadError::io(e);
        }
        QCryptographicHash hash(QCryptographicHash::Sha256);
        std::vector<char> buffer(1 << 20);
        uint64_t received = 0, last_report = 0;
        InstallOutcome failed;
        bool remove = false;
        for (;;) {
            ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failed = WhisperDownloadError::download(source.string() + ": " + errno_text(errno));
                break;
            }
            if (n == 0) break;
            received += uint64_t(n);
            // Tested before the write, so no more than the declared size reaches the disk. The
            // partial copy is deleted for this case, while a read or write error leaves it in
            // place.
            if (received > asset.size) {
                failed = WhisperDownloadError::checksum();
                remove = true;
                break;
            }
            hash.addData(QByteArrayView(buffer.data(), n));
            const char* p = buffer.data();
            size_t left = size_t(n);
            while (left > 0 && !failed) {
                ssize_t w = ::write(out, p, left);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) failed = WhisperDownloadError::io(errno_text(errno));
                else {
                    p += w;
                    left -= size_t(w);
                }
            }
            if (failed) break;
            if (received - last_report > kReportStep || received == asset.size) {
                last_report = received;
                if (progress) progress(InstallProgress{stage, received, asset.size});
            }
        }
        ::close(in);
        // A late write error can surface at close. It is kept only if nothing failed before, so
        // the first cause is the one reported.
        if (::close(out) != 0 && !failed) failed = WhisperDownloadError::io(errno_text(errno));
        std::error_code ec;
        if (remove) fs::remove(path, ec);
        if (failed) return failed;
        if (hash.result().toHex().toStdString() == asset.sha256) return std::nullopt;
        fs::remove(path, ec);
        log::error(kAssetsTarget, "checksum mismatch for {}", asset.url);
        return WhisperDownloadError::checksum();
    });
    if (!copied) return WhisperDownloadError::io(copied.error());
    return *copied;
}

}  // namespace

InstallOutcome download_with_progress(const DownloadAsset& asset, const fs::path& path, InstallStage stage,
                                      const ProgressFn& progress, const DownloadLimits& limits) {
    // A file: address is read only from the program's own folder: the server
    // archive the build put there. Nothing else reaches the network client.
    const QUrl url(QString::fromStdString(asset.url));
    if (url.isLocalFile()) {
        const fs::path file = url.toLocalFile().toStdString();
        auto own = platform::program_directory();
        // Both sides are normalised before they are compared. With the program in /opt/app,
        // /opt/app/x.zip passes, while /opt/app/sub/x.zip and /opt/app/../x.zip, which becomes
        // /opt/x.zip, are refused. Symbolic links are not resolved.
        if (!own || file.lexically_normal().parent_path() != own->lexically_normal())
            return WhisperDownloadError::download("only the program's own folder may be read from disk");
        return copy_local_asset(asset, file, path, stage, progress);
    }
    auto promise = std::make_shared<std::promise<InstallOutcome>>();
    auto future = promise->get_future();
    // Everything is captured by value, because the job works on its own copies of the asset, the
    // path and the callbacks.
    Runtime::get().post([=] {
        std::make_shared<DownloadJob>(asset, path, stage, progress, limits, promise)->start();
    });
    // Leaves the posted job as the only owner of the promise. If that job is dropped without a
    // result, get() throws a broken promise and the caller gets an error instead of waiting
    // forever.
    promise.reset();
    try {
        return future.get();
    } catch (const std::exception& e) {
        return WhisperDownloadError::download(std::string("the download task ended: ") + e.what());
    }
}

// ---- extraction --------------------------------------------------------------

bool is_wanted_member(std::string_view file_name) {
    // Only ASCII letters are lowered, so the match does not depend on the locale.
    std::string lower(file_name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    auto starts = [&](std::string_view p) { return lower.size() >= p.size() && lower.compare(0, p.size(), p) == 0; };
    auto ends = [&](std::string_view s) {
        return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
    };
#ifdef _WIN32
    if (lower == "whisper-server.exe" || lower == "whisper.dll") return true;
    return lower.size() >= 4 && starts("ggml") && ends(".dll");
#else
    (void)ends;
    if (lower == "whisper-server") return true;
    // libwhisper*.so* and libggml*.so*
    for (std::string_view prefix : {std::string_view("libwhisper"), std::string_view("libggml")})
        if (starts(prefix) && lower.find(".so", prefix.size()) != std::string::npos) return true;
    return false;
#endif
}

namespace {

// The final file name of a member that can serve as a safe relative path,
// or empty when the member is to be skipped.
std::string safe_final_name(std::string_view name) {
    // Archive names are untrusted text. Both slash kinds count as separators on every platform, so
    // build\bin\libggml.so gives libggml.so just as the form with forward slashes does.
    if (name.empty() || name.find('\0') != std::string_view::npos) return {};
    if (name.front() == '/' || name.front() == '\\') return {};
    if (name.size() >= 2 && name[1] == ':') return {};  // drive prefix
    if (name.back() == '/' || name.back() == '\\') return {};  // a directory
    int depth = 0;
    std::string last;
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = name.size();
        std::string_view part = name.substr(i, j - i);
        if (part == "..") {
            // The depth may not drop below the starting folder at any point, even if the path
            // returns later. For a/../../b it goes 1, 0, -1 and the name is refused; a/../b goes
            // 1, 0, 1 and gives b.
            if (--depth < 0) return {};
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        last = std::string(part);
        i = j + 1;
    }
    if (last.empty() || last == "." || last == "..") return {};
    return last;
}

// Built byte by byte, so neither the host's byte order nor the alignment of p matters: 50 4b 03 04
// in hex gives 0x04034b50. The caller must make sure that four bytes are there.
uint32_t le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// libzip reads a member's local header only for its offsets; check that each
// central entry points at a real local header with the same name length.
// ZIP64 offsets are left to libzip.
bool local_headers_valid(int fd) {
    struct stat st;
    // The end record of a ZIP file takes at least 22 bytes, so anything shorter cannot be an
    // archive.
    if (::fstat(fd, &st) != 0 || st.st_size < 22) return false;
    const off_t size = st.st_size;
    // The end record may be followed by a comment of up to 65,535 bytes, so it must begin within
    // the last 65,557 bytes of the file.
    const off_t tail_len = std::min<off_t>(size, 22 + 65535);
    std::vector<unsigned char> tail(static_cast<size_t>(tail_len));
    // pread leaves the file position alone, so the descriptor goes to open_zip still at the start
    // of the file.
    if (::pread(fd, tail.data(), tail.size(), size - tail_len) != ssize_t(tail.size())) return false;
    ssize_t eocd = -1;
    // Searches backwards and takes the record nearest the end. Starting 22 bytes before the end
    // keeps the field reads below inside the buffer.
    for (ssize_t i = ssize_t(tail.size()) - 22; i >= 0; --i)
        if (le32(&tail[size_t(i)]) == 0x06054b50) {
            eocd = i;
            break;
        }
    if (eocd < 0) return false;
    const uint16_t entries = le16(&tail[size_t(eocd) + 10]);
    const uint32_t cd_size = le32(&tail[size_t(eocd) + 12]);
    const uint32_t cd_offset = le32(&tail[size_t(eocd) + 16]);
    // A directory that would run past the end of the file is also left to the ZIP reader. For the
    // rest, the buffer allocated next is no larger than the file.
    if (entries == 0xFFFF || cd_offset == 0xFFFFFFFFu || off_t(cd_offset) + off_t(cd_size) > size) return true;
    std::vector<unsigned char> cd(cd_size);
    if (::pread(fd, cd.data(), cd.size(), cd_offset) != ssize_t(cd.size())) return false;
    size_t at = 0;
    for (uint16_t e = 0; e < entries; ++e) {
        if (at + 46 > cd.size() || le32(&cd[at]) != 0x02014b50) return false;
        const uint16_t name_len = le16(&cd[at + 28]);
        const uint32_t local = le32(&cd[at + 42]);
        // Moves past the fixed 46 bytes, the name, the extra field and the comment. With a 14-byte
        // name and nothing else, the next entry starts 60 bytes on. This stands before the
        // continue, so a ZIP64 entry is stepped over correctly.
        at += 46 + name_len + le16(&cd[at + 30]) + le16(&cd[at + 32]);
        if (local == 0xFFFFFFFFu) continue;
        unsigned char header[30];
        if (::pread(fd, header, sizeof header, local) != ssize_t(sizeof header)) return false;
        if (le32(header) != 0x04034b50 || le16(header + 26) != name_len) return false;
    }
    return true;
}

}  // namespace

// Needs an existing bin folder, since listing a missing one is an error. It returns at the first
// failure and does not undo earlier steps, so bin may then hold only part of the files.
InstallOutcome extract_whisper_server(const fs::path& archive, const fs::path& bin, const ExtractLimits& limits) {
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return WhisperDownloadError::io(errno_text(errno));
    if (!local_headers_valid(fd)) {
        ::close(fd);
        return WhisperDownloadError::format();
    }
    auto zip_reader = readers();
    if (!zip_reader) {
        ::close(fd);
        return WhisperDownloadError::io(zip_reader.error());
    }
    auto za = (*zip_reader)->open_zip(fd);  // owns fd from here
    if (!za) return WhisperDownloadError::format();
    const auto count = (*za)->member_count();
    if (!count) return WhisperDownloadError::format();

    // The final name of a member to extract, or empty.
    auto wanted = [](const ZipEntry& st) {
        std::string name = safe_final_name(st.name);
        // The test uses the last path part only, so the folder a member sits in does not matter.
        // Symbolic links are skipped, so only file contents are written to bin.
        if (name.empty() || st.unix_symlink || !is_wanted_member(name)) return std::string();
        return name;
    };
    // What the central directory declares is checked before anything is written.
    uint64_t declared = 0;
    for (uint64_t i = 0; i < *count; ++i) {
        auto st = (*za)->member(i);
        if (!st) return WhisperDownloadError::format();
        if (wanted(*st).empty()) continue;
        if (st->size > limits.member) return WhisperDownloadError::format();
        declared += st->size;
        // Checked after each addition, and each size has already passed the member limit, so the
        // sum stays below the two limits added together and a long list cannot wrap it round.
        if (declared > limits.total) return WhisperDownloadError::format();
    }

    // What an earlier install left goes first: a library of another archive
    // must not be linked beside the new ones (ggml_variant.h), and a link
    // must be replaced, not written through.
    {
        std::error_code ec;
        // The names are collected first and deleted afterwards, because removing entries during a
        // directory walk leaves open what the iterator returns next. Files that is_wanted_member
        // does not match are kept.
        std::vector<fs::path> earlier;
        for (fs::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec))
            if (is_wanted_member(it->path().filename().string())) earlier.push_back(it->path());
        if (ec) return WhisperDownloadError::io(ec.message());
        for (const fs::path& p : earlier)
            if (fs::remove(p, ec); ec) return WhisperDownloadError::io(ec.message());
    }

    std::vector<char> buffer(8192);
    uint64_t written_total = 0;
    for (uint64_t i = 0; i < *count; ++i) {
        auto st = (*za)->member(i);
        // Holds for every member, wanted or not: one encrypted entry or unknown compression method
        // refuses the archive. The files of the earlier install are gone by then.
        if (!st || !st->stored_or_deflated || st->encrypted) return WhisperDownloadError::format();
        // Opening reads and checks the local header, for skipped members too.
        auto member = (*za)->open(i);
        if (!member) return WhisperDownloadError::format();

        const std::string final_name = wanted(*st);
        if (final_name.empty()) continue;

        // Folders inside the archive are dropped. If a/libggml.so and b/libggml.so both occur,
        // they share one target and the later member replaces the earlier.
        const fs::path target = bin / final_name;
        const bool program = final_name == std::string(kWhisperServerProgram);
        int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, program ? 0755 : 0644);
        if (out < 0) return WhisperDownloadError::io(errno_text(errno));
        std::string error;
        bool too_big = false;
        uint64_t written = 0;
        for (;;) {
            auto n = (*member)->read(buffer.data(), buffer.size());
            if (!n) {
                error = n.error();
                break;
            }
            if (*n == 0) break;
            // The declared size may be a lie; what inflates counts.
            written += *n;
            written_total += *n;
            // Checked before the write, so a member that inflates beyond its limit puts no byte
            // over that limit on the disk.
            if (written > limits.member || written_total > limits.total) {
                too_big = true;
                break;
            }
            const char* p = buffer.data();
            size_t left = *n;
            while (left > 0 && error.empty()) {
                ssize_t w = ::write(out, p, left);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) error = errno_text(errno);
                else {
                    p += w;
                    left -= size_t(w);
                }
            }
            if (!error.empty()) break;
        }
        // An existing file keeps its old mode through O_TRUNC; the program must run.
        if (error.empty() && !too_big && program && ::fchmod(out, 0755) != 0) error = errno_text(errno);
        if (::close(out) != 0 && error.empty()) error = errno_text(errno);
        if (too_big) {
            std::error_code ec;
            fs::remove(target, ec);  // a cut-off library is no use to anyone
            return WhisperDownloadError::format();
        }
        if (!error.empty()) return WhisperDownloadError::io(error);
    }
    return std::nullopt;
}

// ---- installation ------------------------------------------------------------

std::string marker_text(const AssetTable& assets) { return assets.server.sha256 + "\n" + assets.model.sha256 + "\n"; }

namespace {

// A file step on the blocking pool; its error text, empty on success.
template <class F>
InstallOutcome file_step(F fn) {
    // The step reports through the error code it is given. Removing a file that does not exist
    // sets no error, so the clean-up steps also pass on a first install.
    auto r = run_blocking([fn = std::move(fn)]() -> std::string {
        std::error_code ec;
        fn(ec);
        return ec ? ec.message() : std::string();
    });
    if (!r) return WhisperDownloadError::io(r.error());
    if (!r->empty()) return WhisperDownloadError::io(*r);
    return std::nullopt;
}

}  // namespace

InstallOutcome install_whisper_assets(const fs::path& dir, const AssetTable& assets, const ProgressFn& progress,
                                      const DownloadLimits& limits) {
    // Both assets are needed, so the check comes before any change on disk, and an earlier install
    // stays as it was.
    if (assets.server.url.empty() || assets.model.url.empty()) return WhisperDownloadError::unavailable();
    const fs::path bin = dir / "bin";
    // A reinstall that fails must not count as installed.
    if (auto e = file_step([&](std::error_code& ec) { fs::remove(dir / "installed.ok", ec); })) return e;
    if (auto e = file_step([&](std::error_code& ec) { fs::create_directories(bin, ec); })) return e;

    // The name is fixed, so an archive left by a failed run is truncated and downloaded from the
    // start, not resumed.
    const fs::path archive = dir / "server.zip.part";
    if (auto e = download_with_progress(assets.server, archive, InstallStage::Server, progress, limits)) return e;

    auto extracted = run_blocking([&] { return extract_whisper_server(archive, bin); });
    if (!extracted) return WhisperDownloadError::io(extracted.error());
    if (*extracted) return *extracted;

    if (auto e = file_step([&](std::error_code& ec) { fs::remove(archive, ec); })) return e;

    const fs::path model = dir / "ggml-base.en.bin";
    const fs::path model_part = dir / "ggml-base.en.bin.part";
    if (auto e = download_with_progress(assets.model, model_part, InstallStage::Model, progress, limits)) return e;
    // The model gets its final name only after its digest has matched. Both names are in one
    // folder, so the rename replaces an older model in one step, and a failed download leaves that
    // older model in place.
    if (auto e = file_step([&](std::error_code& ec) { fs::rename(model_part, model, ec); })) return e;

    // A matching digest says nothing about what the archive holds. Without this check, an archive
    // lacking the program would still get its marker; a folder with the program's name does not
    // count either.
    auto has_program = run_blocking([&] {
        std::error_code ec;
        return fs::is_regular_file(bin / kWhisperServerProgram, ec) && !ec;
    });
    if (!has_program) return WhisperDownloadError::io(has_program.error());
    if (!*has_program) return WhisperDownloadError::format();

    const std::string marker = marker_text(assets);
    // The marker alone makes the engine count as installed: it appears whole or not at all.
    auto written = run_blocking([&]() -> std::string {
        auto failed = replace_file(dir / "installed.ok", marker);
        return failed ? failed->code.message() : std::string();
    });
    if (!written) return WhisperDownloadError::io(written.error());
    if (!written->empty()) return WhisperDownloadError::io(*written);

    log::info(kAssetsTarget, "whisper installed at {}", dir.string());
    return std::nullopt;
}

// ---- the command -------------------------------------------------------------

Status register_whisper_commands(Dispatcher& dispatcher) {
    return dispatcher.add("install_whisper", {Runs::Task, [](CommandContext& c) -> Result<Json> {
                              auto state = c.state<WhisperState>("whisper");
                              if (!state) return err(state.error());
                              WhisperState& whisper = **state;
                              // Sets the flag and reads its old value in one atomic step, so of
                              // two calls at once only one goes on. The refused call leaves the
                              // flag alone, as it belongs to the running install.
                              if (whisper.installing.exchange(true)) return err("Whisper is already downloading");
                              AppHandle& app = c.app();
                              InstallOutcome outcome =
                                  install_whisper_assets(whisper.dir, active_assets(), [&app](const InstallProgress& p) {
                                      Status sent = app.emit_all("whisper:install-progress", to_json(p));
                                      if (!sent) log::error(kCommandsTarget, "emit whisper progress failed: {}", sent.error());
                                  });
                              // Cleared before the outcome is looked at, so a failed install can
                              // be tried again.
                              whisper.installing.store(false);
                              if (outcome) {
                                  const std::string text = outcome->display();
                                  log::error(kCommandsTarget, "whisper install failed: {}", text);
                                  return err(text);
                              }
                              return Json(nullptr);
                          }});
}

}  // namespace app::whisper
