#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/dispatcher.h"
#include "lib/service_urls.h"
#include "lib/states.h"
#include "peers/http_peer.h"
#include "platform/dynamic_library.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/small_disk.h"
#include "support/zip_builder.h"
#include "whisper/assets.h"
#include "whisper/ggml_variant.h"

namespace fs = std::filesystem;
using namespace app;
using namespace app::whisper;
using namespace std::chrono_literals;
using app::test_support::read_file;
using app::test_support::write_file;
using app::test_support::write_zip;
using app::test_support::ZipMember;

using app::test_support::qapp;

namespace {

// Returns lower-case hex, 64 characters long. The asset table test refuses a digest in upper case,
// so the case matters.
std::string sha256(const std::string& data) {
    return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Sha256).toHex().toStdString();
}

// Makes bytes that look random but depend only on `n` and `seed`, so a test can rebuild its
// expected data instead of storing it. Such data hardly compresses, which keeps an archive made of
// it about as large as its contents. Use different seeds where two files must not be mistaken for
// one another.
std::string pattern(size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte of the state, because the low bits of a generator of this kind repeat
        // after short periods.
        c = char(x >> 24);
    }
    return s;
}

fs::path temp_dir() {
    // Has to be a writable array: mkdtemp replaces the X characters in place and returns a pointer
    // into it. The path copies the name before the array goes out of scope.
    char tmpl[] = "/tmp/whisper_install_XXXXXX";
    return fs::path(mkdtemp(tmpl));
}

// What the download server does with a request for a served file.
enum class Mode { Serve, NotFound, OneByteMore, Short, CutMidBody, Stall, Hold };

// The download peer: serves named files over HTTP on 127.0.0.1, in pieces.
class DownloadServer {
public:
    DownloadServer()
        : peer_([this](const peers::HttpRequest& req, peers::HttpConnection& conn) { handle(req, conn); }) {}
    ~DownloadServer() {
        // Wakes a handler that waits in Hold before the peer is stopped. Stopping the peer does
        // not notify cv_, so without this call such a handler could sleep on while the peer shuts
        // down.
        release();
        peer_.stop();
    }
    void put(const std::string& path, std::string data) {
        std::lock_guard lock(mu_);
        files_[path] = std::move(data);
    }
    // Answers `path` with a 302 to `location`.
    void redirect(const std::string& path, std::string location) {
        std::lock_guard lock(mu_);
        redirects_[path] = std::move(location);
    }
    void set_mode(Mode m) { mode_ = m; }
    std::string url(const std::string& path) const { return peer_.url(path); }
    int requests() const { return requests_; }
    // Lets held responses go on.
    void release() {
        std::lock_guard lock(mu_);
        // Stays true from here on. In Hold mode a later request therefore passes straight through,
        // which lets an installation go on to its second file after one release.
        released_ = true;
        cv_.notify_all();
    }

private:
    void handle(const peers::HttpRequest& req, peers::HttpConnection& conn) {
        // Counts before anything is sent, so redirects and 404 answers count too. A test can also
        // see that a request has arrived while its response is still held back.
        ++requests_;
        std::string data;
        {
            std::lock_guard lock(mu_);
            // Redirects are looked up before files and before the mode, so a redirected path
            // answers with 302 even in NotFound mode.
            if (auto r = redirects_.find(req.target); r != redirects_.end()) {
                conn.send("HTTP/1.1 302 Found\r\nLocation: " + r->second +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            auto it = files_.find(req.target);
            if (it == files_.end() || mode_ == Mode::NotFound) {
                conn.respond(404, "Not Found", "no such file", "text/plain");
                return;
            }
            // Copies the data out under the lock. The slow part, sending and waiting, then runs
            // without holding up put() or release().
            data = it->second;
        }
        // The two kinds of damage differ in what the header says. OneByteMore and Short change the
        // data before its length is taken, so the response is complete and consistent but has the
        // wrong size. CutMidBody and Stall announce the full length and then send less, so the
        // client can tell that the body is unfinished. Short needs data that is not empty.
        const Mode mode = mode_;
        if (mode == Mode::OneByteMore) data += 'x';
        if (mode == Mode::Short) data.pop_back();
        size_t length = data.size();
        size_t send_bytes = data.size();
        if (mode == Mode::CutMidBody) send_bytes = data.size() / 2;
        if (mode == Mode::Stall) send_bytes = 1000;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(length) + "\r\nConnection: close\r\n\r\n";
        // Goes out before the wait below, so in Hold mode the client already has its status and
        // length and waits only for the body.
        if (!conn.send(head)) return;
        if (mode == Mode::Hold) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return released_ || peer_.stopping(); });
        }
        // Sends pieces of at most 64 KiB. The 3158073 bytes of the download table go out as 48
        // full pieces and one of 12345 bytes; cut in the middle, 1579036 bytes go out as 24 full
        // pieces and one of 6172.
        for (size_t at = 0; at < send_bytes; at += 65536)
            if (!conn.send(std::string_view(data).substr(at, std::min<size_t>(65536, send_bytes - at)))) return;
        if (mode == Mode::Stall) {
            std::unique_lock lock(mu_);
            // Keeps the connection open and silent. Returning at once would close it, and the
            // client would see a cut body instead of a stall. Five seconds is far beyond the 400
            // ms that the test allows.
            cv_.wait_for(lock, 5s, [&] { return peer_.stopping(); });
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> redirects_;
    // Atomic because the test thread sets it while handlers read it. The handler takes one copy
    // for shaping its response, so a change made in the middle does not mix two modes.
    std::atomic<Mode> mode_{Mode::Serve};
    std::atomic<int> requests_{0};
    bool released_ = false;
    // Declared last on purpose: it is built after the maps, mutex and flags that its handler uses,
    // and destroyed before them.
    peers::HttpPeer peer_;
};

class WhisperInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        qapp();
        dir_ = temp_dir();
    }
    // Runs even when a test body stops at a failed ASSERT, so the temporary folder does not pile
    // up across failing runs.
    void TearDown() override { fs::remove_all(dir_); }

    // An empty engine folder for one table row, and where that row's archive goes.
    struct CaseFolder {
        fs::path bin, zip;
    };
    // Nests "bin" one level down, so that a member which climbs out of it lands in "case", where
    // the extraction table looks for strangers. Clearing the folder first keeps one row's files
    // from passing for the next row's result.
    CaseFolder fresh_case() {
        fs::remove_all(dir_ / "case");
        fs::create_directories(dir_ / "case" / "bin");
        return {dir_ / "case" / "bin", dir_ / "case" / "server.zip.part"};
    }

    fs::path dir_;
};

// ---- downloads -------------------------------------------------------------------

TEST_F(WhisperInstallTest, DownloadTable) {
    // Three whole MiB and a remainder, so that progress is due several times on the way and once
    // more at the end, less than 1 MiB after the event before it.
    const std::string data = pattern(3 * 1024 * 1024 + 12345);
    // The file's fate depends on how the download fails. A refused request leaves the old file
    // alone, a broken transfer keeps what arrived, and a file of the wrong size or digest is
    // deleted.
    struct Case {
        const char* name;
        Mode mode;
        std::string error;        // display text, or its start for Download; empty: success
        const char* file;         // "full", "gone", "untouched", "partial"
        bool mismatch_logged;
    };
    // The extra byte and the missing byte give the same message but not the same log line. One
    // byte too many is stopped by the size before any digest is compared, so no mismatch is
    // logged. A short file ends normally and is found out by its digest, which is logged.
    const Case cases[] = {
        {"serve", Mode::Serve, "", "full", false},
        {"404", Mode::NotFound, "Download failed: ", "untouched", false},
        {"one byte too many", Mode::OneByteMore,
         "Downloaded file did not match its expected checksum, so it was discarded", "gone", false},
        {"short", Mode::Short, "Downloaded file did not match its expected checksum, so it was discarded", "gone", true},
        {"cut mid-body", Mode::CutMidBody, "Download failed: ", "partial", false},
        {"stall", Mode::Stall, "Download failed: no data received for 0.4 seconds", "partial", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadServer server;
        server.put("/asset.bin", data);
        server.set_mode(c.mode);
        const fs::path path = dir_ / "asset.bin.part";
        // Seven bytes from a pretended earlier attempt. They show whether the file was opened for
        // writing: after a 404 they must still be there, and after a good response they must be
        // gone rather than stand in front of the new data.
        write_file(path, "earlier");
        test_support::LogCapture logs;
        std::vector<InstallProgress> events;
        DownloadAsset asset{server.url("/asset.bin"), sha256(data), data.size()};
        // The second limit is the one that ends the stall: 400 ms without data is what the message
        // calls 0.4 seconds.
        InstallOutcome out = download_with_progress(asset, path, InstallStage::Model,
                                                    [&](const InstallProgress& p) { events.push_back(p); },
                                                    DownloadLimits{2000ms, 400ms});
        if (c.error.empty()) {
            EXPECT_FALSE(out) << out->display();
        } else {
            ASSERT_TRUE(out);
            EXPECT_EQ(out->display().substr(0, c.error.size()), c.error) << out->display();
            // A bare prefix in the table means that the reason varies with the system. This makes
            // sure that some reason follows it.
            if (c.error == "Download failed: ") {
                EXPECT_GT(out->display().size(), c.error.size());
            }
        }
        const std::string file = c.file;
        if (file == "full") {
            EXPECT_EQ(read_file(path), data);
        } else if (file == "gone") {
            EXPECT_FALSE(fs::exists(path));
        } else if (file == "untouched") {
            EXPECT_EQ(read_file(path), "earlier");
        } else {
            ASSERT_TRUE(fs::exists(path));
            const std::string got = read_file(path);
            EXPECT_LT(got.size(), data.size());
            // What is kept must be an unchanged beginning of the data, with nothing of "earlier"
            // left in it.
            EXPECT_EQ(got, data.substr(0, got.size()));
        }
        const bool logged = logs.text().find("checksum mismatch for " + asset.url) != std::string::npos;
        EXPECT_EQ(logged, c.mismatch_logged);

        // Progress: more than 1 MiB apart, or the exact size; never beyond it.
        uint64_t last = 0;
        for (const auto& e : events) {
            EXPECT_EQ(e.stage, InstallStage::Model);
            EXPECT_EQ(e.total_bytes, data.size());
            // 0xFFFFF is 1048575, so a step passes from 1048576 bytes upwards, which is one full
            // MiB. The last step may be shorter: after an event at 3145728 only 12345 bytes
            // remain, and the event at 3158073 passes because it is the exact size.
            EXPECT_TRUE(e.downloaded_bytes - last > 0xFFFFF || e.downloaded_bytes == data.size()) << e.downloaded_bytes;
            last = e.downloaded_bytes;
        }
        if (c.mode == Mode::Serve) {
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().downloaded_bytes, data.size());
        }
        // The last byte never comes, so no event may claim the full size; otherwise the user would
        // see a finished download just before the error.
        if (c.mode == Mode::Short) {
            EXPECT_TRUE(events.empty() || events.back().downloaded_bytes < data.size());
        }
    }
}

TEST_F(WhisperInstallTest, ProgressPayloadKeepsItsKeyOrder) {
    // Compares text, not parsed objects, because the plain nlohmann json type sorts its keys and
    // would hide a change of order. Sorted, this text would start with "downloadedBytes".
    EXPECT_EQ(to_json(InstallProgress{InstallStage::Server, 1048576, 8928640}).dump(),
              R"({"stage":"server","downloadedBytes":1048576,"totalBytes":8928640})");
}

TEST_F(WhisperInstallTest, UnreachableServerIsADownloadFailure) {
    DownloadAsset asset{"http://127.0.0.1:1/x", std::string(64, '0'), 10};
    // The empty callback is a valid argument: a download without a listener has to work. The
    // missing file afterwards shows that a failed connection does not even create an empty one.
    InstallOutcome out = download_with_progress(asset, dir_ / "x.part", InstallStage::Server, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, WhisperDownloadError::Kind::Download);
    EXPECT_FALSE(fs::exists(dir_ / "x.part"));
}

// "0.0.0.0" is another host to the address rule, but Linux hands a connection
// to it to 127.0.0.1: even a test that goes wrong stays on this machine.
std::string off_loopback_url(uint16_t port, const std::string& path) {
    return "http://0.0.0.0:" + std::to_string(port) + path;
}

// A port on 127.0.0.1 that never answers; it tells whether anyone connected.
class Listener {
public:
    Listener() {
        // SOCK_NONBLOCK is what lets connections() finish: once the queue is empty, accept4
        // returns -1 instead of waiting.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in `addr` is still zero here, which asks the kernel for a free one. Parallel
        // test runs therefore do not fight over a fixed port, and getsockname below tells which
        // one was given.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    uint16_t port() const { return port_; }
    // Empties the queue while counting, so a second call reports only the connections made since
    // the first.
    int connections() {
        int n = 0;
        for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
        return n;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Sets environment variables (nullptr: unset) and puts them back afterwards.
class EnvGuard {
public:
    // Name each variable once per guard. A name listed twice would be saved a second time with the
    // guard's own value, and that value would be the last one put back. The value pointers are
    // needed only during this call, since setenv copies them.
    explicit EnvGuard(std::vector<std::pair<std::string, const char*>> vars) {
        for (auto& [name, value] : vars) {
            const char* old = ::getenv(name.c_str());
            // Keeps a copy, because the pointer from getenv may not survive the next setenv. The
            // optional tells a variable that was unset from one that was set to nothing, so each
            // goes back to its own state.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) ::setenv(name.c_str(), value, 1);
            else ::unsetenv(name.c_str());
        }
    }
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(WhisperRedirects, KeepTheAddressRule) {
    struct Case {
        const char* from;
        const char* to;
        bool allowed;
    };
    // The rows follow from two rules. An https target is accepted from either kind of source. An
    // http target needs a loopback host on both sides, so a download that began with https never
    // drops to http, not even towards 127.0.0.1. Ports do not matter, and other schemes are
    // refused whatever the host.
    const Case cases[] = {
        {"https://a.example/x", "https://b.example/y", true},
        {"https://a.example/x", "http://b.example/y", false},
        {"https://a.example/x", "http://127.0.0.1:8/y", false},
        {"http://127.0.0.1:8/x", "https://b.example/y", true},
        {"http://127.0.0.1:8/x", "http://127.0.0.1:9/y", true},
        {"http://127.0.0.1:8/x", "http://localhost:9/y", true},
        {"http://127.0.0.1:8/x", "http://[::1]:9/y", true},
        {"http://127.0.0.1:8/x", "http://b.example/y", false},
        {"http://127.0.0.1:8/x", "http://0.0.0.0:9/y", false},
        {"http://127.0.0.1:8/x", "ftp://127.0.0.1/y", false},
        {"http://127.0.0.1:8/x", "file:///etc/hosts", false},
    };
    for (const auto& c : cases) EXPECT_EQ(redirect_allowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

TEST_F(WhisperInstallTest, RedirectOffTheLoopbackIsRefusedBeforeConnecting) {
    const std::string data = pattern(70000, 11);
    // Stands in for the forbidden target. It has to be a live port: on a dead one a connection
    // attempt would fail as well, and the test could not tell a refusal from a failed attempt.
    Listener elsewhere;
    DownloadServer server;
    server.put("/asset.bin", data);
    server.redirect("/moved", server.url("/asset.bin"));
    server.redirect("/away", off_loopback_url(elsewhere.port(), "/asset.bin"));
    const fs::path path = dir_ / "asset.bin.part";

    // A redirect that keeps to the loopback is followed.
    InstallOutcome out = download_with_progress({server.url("/moved"), sha256(data), data.size()}, path,
                                                InstallStage::Server, {}, DownloadLimits{2000ms, 400ms});
    EXPECT_FALSE(out) << out->display();
    EXPECT_TRUE(read_file(path) == data);

    write_file(path, "earlier");
    out = download_with_progress({server.url("/away"), sha256(data), data.size()}, path, InstallStage::Server, {},
                                 DownloadLimits{2000ms, 400ms});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, WhisperDownloadError::Kind::Download);
    EXPECT_EQ(out->display(), "Download failed: refused the redirect to " +
                                  off_loopback_url(elsewhere.port(), "/asset.bin") +
                                  ": only https, or http on a loopback host, is followed");
    // The error text alone would also fit a client that connects first and complains later. The
    // empty queue proves that the address was judged before a connection was made.
    EXPECT_EQ(elsewhere.connections(), 0);
    EXPECT_EQ(read_file(path), "earlier");
}

// The download takes the environment's proxy, as the other clients do. The
// asset's own address never answers: only the proxy can deliver it.
TEST_F(WhisperInstallTest, DownloadGoesThroughTheEnvironmentProxy) {
    const std::string data = pattern(300000, 4);
    Listener origin;
    const std::string url = off_loopback_url(origin.port(), "/asset.bin");
    // The mutex and the list come before the proxy, whose handler uses them from another thread,
    // so they are destroyed after it.
    std::mutex mu;
    std::vector<std::string> seen;
    peers::HttpPeer proxy([&](const peers::HttpRequest& req, peers::HttpConnection& conn) {
        {
            std::lock_guard lock(mu);
            seen.push_back(req.method + " " + req.target);
        }
        // A client that talks to a proxy puts the whole URL into the request line, not just the
        // path. Comparing with `url` thus also checks that the request was made in proxy form.
        if (req.target == url) conn.respond(200, "OK", data);
        else conn.respond(502, "Bad Gateway", "");
    });
    // Kept in a string of its own because the guard below receives plain pointers into it.
    const std::string proxy_url = proxy.url("");
    // Sets both spellings, since programs differ in which one they read. The no_proxy pair is
    // removed so that an exemption on the machine running the tests cannot send the request past
    // the proxy.
    EnvGuard env({{"http_proxy", proxy_url.c_str()},
                  {"HTTP_PROXY", proxy_url.c_str()},
                  {"https_proxy", proxy_url.c_str()},
                  {"no_proxy", nullptr},
                  {"NO_PROXY", nullptr}});
    const fs::path path = dir_ / "asset.bin.part";
    InstallOutcome out = download_with_progress({url, sha256(data), data.size()}, path, InstallStage::Model, {},
                                                DownloadLimits{2000ms, 400ms});
    EXPECT_FALSE(out) << out->display();
    EXPECT_TRUE(read_file(path) == data);
    std::lock_guard lock(mu);
    // Exactly one request: no retry, and no CONNECT tunnel for a plain http address.
    EXPECT_EQ(seen, std::vector<std::string>{"GET " + url});
    EXPECT_EQ(origin.connections(), 0);
}

// ---- extraction ------------------------------------------------------------------

TEST_F(WhisperInstallTest, ExtractionTable) {
    using Files = std::map<std::string, std::string>;
    // Members give name and data, then optionally the compression method, whether they are
    // encrypted, whether they are a symbolic link, and the file mode.
    struct Case {
        const char* name;
        std::vector<ZipMember> members;
        std::optional<WhisperDownloadError::Kind> error;
        Files expected;  // the files in "bin" afterwards
    };
    const std::string server = pattern(30000, 1);
    // The engine program and shared libraries are kept under their bare file name; other members
    // are passed over without an error. Library names match in any case but keep their spelling,
    // as "libGGML-base.so" shows. A name counts by where it leads: "a/../libggml-cpu.so" stays
    // inside and is kept, while "a/../../libggml.so" climbs out and is skipped. An encrypted
    // member or bzip2 data fails the whole archive, yet files written before that point remain.
    const std::vector<Case> cases = {
        {"flattened, case kept, others ignored",
         {{"Release/whisper-server", server},
          {"Release/libwhisper.so.1", "w", ZIP_CM_STORE},
          {"deep/er/libGGML-base.so", "g"},
          {"Release/main", "m"},
          {"Release/readme.txt", "r"},
          {"libggml", "not a library"},
          {"Release/", ""}},
         std::nullopt,
         {{"whisper-server", server}, {"libwhisper.so.1", "w"}, {"libGGML-base.so", "g"}}},
        {"the last duplicate wins",
         {{"a/whisper-server", "first"}, {"b/whisper-server", "second"}},
         std::nullopt,
         {{"whisper-server", "second"}}},
        {"climbing or absolute names write nothing outside",
         {{"../whisper-server", "up"},
          {"a/../../libggml.so", "up2"},
          {"/abs/libwhisper.so", "abs"},
          {"C:/libwhisper.so", "drive"},
          {"a/../libggml-cpu.so", "inside"}},
         std::nullopt,
         {{"libggml-cpu.so", "inside"}}},
        {"symbolic links skipped",
         {{"libwhisper.so", "libwhisper.so.1", ZIP_CM_STORE, false, true}, {"libwhisper.so.1", "real"}},
         std::nullopt,
         {{"libwhisper.so.1", "real"}}},
        {"an encrypted member fails even when it would be skipped",
         {{"whisper-server", server}, {"readme.txt", "secret text", ZIP_CM_STORE, true}},
         WhisperDownloadError::Kind::Format,
         {{"whisper-server", server}}},
        {"bzip2 is not an accepted method",
         {{"libggml.so", "bz", ZIP_CM_BZIP2}},
         WhisperDownloadError::Kind::Format,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [bin, zip] = fresh_case();
        ASSERT_TRUE(write_zip(zip, c.members));
        InstallOutcome out = extract_whisper_server(zip, bin);
        if (c.error) {
            ASSERT_TRUE(out);
            EXPECT_EQ(out->kind, *c.error);
        } else {
            EXPECT_FALSE(out) << out->display();
        }
        Files got;
        // Reads the folder back whole, so that a file too many fails the row just as a missing one
        // does.
        for (const auto& e : fs::directory_iterator(bin)) got[e.path().filename().string()] = read_file(e.path());
        EXPECT_EQ(got, c.expected);
        // Looks one level above "bin", where "../whisper-server" would have landed.
        for (const auto& e : fs::directory_iterator(dir_ / "case"))
            EXPECT_TRUE(e.path().filename() == "bin" || e.path().filename() == "server.zip.part") << e.path();
        if (got.count("whisper-server")) {
            // The program is started later, so it needs its execute bit. This also covers the
            // encrypted row, where extraction fails after the program was written.
            EXPECT_NE(fs::status(bin / "whisper-server").permissions() & fs::perms::owner_exec, fs::perms::none);
        }
    }
}

// A folder that held an archive with one ggml build per level, its
// libggml.so linked to one of them, takes an archive with a single libggml.so:
// the new library lands under its own name, the old builds go, and the server
// start keeps the new library.
TEST_F(WhisperInstallTest, ExtractionReplacesWhatAnEarlierArchiveLeft) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    for (const char* level : {"x86-64", "x86-64-v3"})
        write_file(bin / (std::string("libggml-") + level + ".so"), std::string("old ") + level);
    write_file(bin / "libwhisper.so.1", "old whisper");
    // With these flags the newer of the two builds is chosen, and libggml.so becomes a link to it.
    // That link is the trap for the extraction that follows.
    ASSERT_EQ(*select_ggml_build(bin, {true, false}), "x86-64-v3");
    ASSERT_TRUE(fs::is_symlink(bin / "libggml.so"));

    const fs::path zip = dir_ / "server.zip.part";
    ASSERT_TRUE(write_zip(zip, {{"whisper-server", "server"}, {"libwhisper.so.1", "new whisper"}, {"libggml.so", "new ggml"}}));
    // Writing through the old link would put the new bytes into libggml-x86-64-v3.so. The clean-up
    // of old builds would then delete them and leave a link to nothing.
    InstallOutcome out = extract_whisper_server(zip, bin);
    ASSERT_FALSE(out) << out->display();

    std::map<std::string, std::string> got;
    for (const auto& e : fs::directory_iterator(bin)) {
        EXPECT_FALSE(e.is_symlink()) << e.path();
        got[e.path().filename().string()] = read_file(e.path());
    }
    const std::map<std::string, std::string> expected{
        {"whisper-server", "server"}, {"libwhisper.so.1", "new whisper"}, {"libggml.so", "new ggml"}};
    EXPECT_EQ(got, expected);
    // An empty name means that there is no build per level to choose from. The call must then
    // leave libggml.so alone, which the next line checks.
    ASSERT_EQ(*select_ggml_build(bin, {true, false}), "");
    EXPECT_EQ(read_file(bin / "libggml.so"), "new ggml");
}

// Reads four bytes, lowest first: 39 30 00 00 in hex gives 0x3039, or 12345. The step through
// uint8_t matters where char is signed, since a byte such as 0xE8 would otherwise spread ones over
// the higher bits. The caller must make sure that four bytes exist at `at`.
uint32_t le32_at(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

// Makes the one member of an archive declare `size` inflated bytes, in its
// local header and in the central directory.
void declare_size(std::string& zip, uint32_t size) {
    // Writes the lowest byte first: for 1000, which is 0x3E8, the bytes are E8 03 00 00.
    auto put = [&](size_t at) {
        for (int i = 0; i < 4; ++i) zip[at + size_t(i)] = char(size >> (8 * i));
    };
    put(22);
    // Without an archive comment the end record is the last 22 bytes, and the directory's offset
    // stands 16 bytes into it. The declared size sits 24 bytes into the directory entry. This
    // holds for an archive with one member and no comment; with more members only the first would
    // be changed.
    put(le32_at(zip, zip.size() - 22 + 16) + 24);
}

TEST_F(WhisperInstallTest, ExtractionIsCapped) {
    const ExtractLimits real;
    const std::string over(real.member + 1, '\0');  // packs to some 64 KB
    // One MiB for a single file and two MiB for all files together, small enough to reach both
    // limits exactly without building huge test data.
    const ExtractLimits small{1 << 20, 2 << 20};
    const std::string mib(1 << 20, 'm');
    using Files = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        std::vector<ZipMember> members;
        std::optional<uint32_t> declared;  // what the one member claims instead
        ExtractLimits limits;
        bool format_error;
        Files expected;
    };
    // The total is passed by ten bytes: the script's 10 plus twice 1048576 makes 2097162 against
    // 2097152, while each file alone is within its cap. The last row holds 1048576 and 1048575
    // bytes, one below the total, and its skipped 3 MiB text file would break both caps if it
    // counted. Unlike the encrypted archive above, an archive past a cap must leave nothing
    // behind.
    const std::vector<Case> cases = {
        {"a library past the cap", {{"libggml.so", over}}, std::nullopt, real, true, {}},
        {"a library that inflates past what it declares", {{"libggml.so", over}}, 1000, real, true, {}},
        {"files together past the total",
         {{"whisper-server", "#!/bin/sh\n"}, {"libggml.so", mib}, {"libwhisper.so", mib}, {"libggml-cpu.so", "c"}},
         std::nullopt, small, true, {}},
        {"up to the caps, and what is skipped does not count",
         {{"libggml.so", mib}, {"libwhisper.so", mib.substr(1)}, {"readme.txt", mib + mib + mib}},
         std::nullopt, small, false, {{"libggml.so", mib}, {"libwhisper.so", mib.substr(1)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [bin, zip] = fresh_case();
        ASSERT_TRUE(write_zip(zip, c.members));
        // The size is changed after the archive is written, because the writer records the true
        // one. Such an archive passes a check of declared sizes and can be stopped only by
        // counting bytes while inflating.
        if (c.declared) {
            std::string bytes = read_file(zip);
            declare_size(bytes, *c.declared);
            write_file(zip, bytes);
        }
        InstallOutcome out = extract_whisper_server(zip, bin, c.limits);
        if (c.format_error) {
            // Turns an unexpected success into the word "success", so the failure message shows
            // what happened instead of reading an empty outcome.
            EXPECT_EQ(out ? out->display() : "success", "The Whisper download is not in the expected format");
        } else {
            EXPECT_FALSE(out) << out->display();
        }
        Files got;
        for (const auto& e : fs::directory_iterator(bin)) got[e.path().filename().string()] = read_file(e.path());
        EXPECT_EQ(got.size(), c.expected.size());
        EXPECT_TRUE(got == c.expected);  // not printed: the files are large
    }
}

TEST_F(WhisperInstallTest, DamagedArchives) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    const std::string body = pattern(5000, 3);
    const fs::path zip = dir_ / "a.zip";
    // Stored, not deflated, so that the body appears unchanged in the archive and the search below
    // can find it.
    ASSERT_TRUE(write_zip(zip, {{"libwhisper.so", body, ZIP_CM_STORE}}));
    const std::string good = read_file(zip);

    // A flipped byte in stored data: the CRC check fails while copying.
    std::string bad_crc = good;
    // XOR with a value other than zero always changes the byte, whatever it was. Offset 100 is
    // well inside the body, so the headers stay intact and only the checksum can notice.
    bad_crc[good.find(body) + 100] ^= 0x55;
    write_file(zip, bad_crc);
    InstallOutcome out = extract_whisper_server(zip, bin);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, WhisperDownloadError::Kind::Io) << out->display();
    EXPECT_EQ(out->display().rfind("Could not write Whisper files: ", 0), 0u);

    // A broken local header, a file that is no archive, and none at all.
    std::string bad_header = good;
    // Breaks the first byte of the local header's signature. The directory at the end of the
    // archive still lists the member as before.
    bad_header[0] = 'Q';
    write_file(zip, bad_header);
    EXPECT_EQ(extract_whisper_server(zip, bin)->kind, WhisperDownloadError::Kind::Format);
    write_file(zip, "not a zip file at all");
    EXPECT_EQ(extract_whisper_server(zip, bin)->kind, WhisperDownloadError::Kind::Format);
    // The kinds separate two situations: Format means that the bytes are not a usable archive,
    // while Io means that reading or writing failed, and a missing file belongs to that group.
    EXPECT_EQ(extract_whisper_server(dir_ / "missing.zip", bin)->kind, WhisperDownloadError::Kind::Io);
}

// ---- the installation and the command ------------------------------------------------

// The shell as the command sees it: events recorded, tasks on threads of their own.
class FakeApp : public AppHandle {
public:
    ~FakeApp() override {
        // The workers use the mutex, the events and the registry, so they are joined before those
        // members are destroyed. A worker that never ends would hang the test here.
        for (auto& t : workers_) t.join();
    }
    void exit(int) override {}
    Status emit_all(const std::string& event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mu_);
        // The ordered payload is stored as plain json and loses its key order. Comparisons of
        // recorded events are therefore by content; the order has its own test above.
        events.emplace_back(event, payload);
        return Status::success();
    }
    ShellWindow* window(const std::string&) override { return nullptr; }
    StateRegistry& states() override { return registry; }
    // The list of threads is not locked, so spawn must not be called from two threads at once.
    void spawn(std::function<void()> task) override { workers_.emplace_back(std::move(task)); }
    Status create_tray(TrayConfig) override { return Status::success(); }
    // Runs the function at once on the calling thread, as there is no main loop in these tests
    // that could take it.
    void post_main(std::function<void()> fn) override { fn(); }

    std::vector<std::pair<std::string, nlohmann::json>> events_copy() {
        std::lock_guard lock(mu_);
        return events;
    }
    StateRegistry registry;

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<std::thread> workers_;
};

struct Reply {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<CommandReply> reply;
    void set(CommandReply r) {
        std::lock_guard lock(mu);
        reply = std::move(r);
        // Notifies while the lock is still held, so the waiting thread cannot leave wait() and
        // destroy this object before the notification is done.
        cv.notify_all();
    }
    // Gives up after the limit and returns an empty optional, so a lost reply fails the test
    // instead of hanging it. The reply is copied, not moved, and can be read again.
    std::optional<CommandReply> wait(std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, limit, [&] { return reply.has_value(); });
        return reply;
    }
};

class InstallCommandTest : public WhisperInstallTest {
protected:
    void SetUp() override {
        // Has to come first, since the paths below are built from the folder it creates.
        WhisperInstallTest::SetUp();
        ASSERT_TRUE(register_whisper_commands(dispatcher_).ok());
        // This folder does not exist yet; creating it is part of what the installation has to do.
        state_ = std::make_shared<WhisperState>(dir_ / "whisper" / "b5454-base.en");
        app_.registry.manage(state_);
        archive_ = pattern(1, 1);  // replaced below
        ASSERT_TRUE(write_zip(dir_ / "server.zip",
                              {{"Release/whisper-server", "#!/bin/sh\n", ZIP_CM_DEFLATE, false, false, 0755},
                               {"Release/libwhisper.so.1", pattern(200000, 2)},
                               {"Release/libggml.so", pattern(3000, 5)}}));
        archive_ = read_file(dir_ / "server.zip");
        // Just over 2 MiB, so the model reports progress more than once, whereas the server
        // archive of about 200 KB reports only when it is complete.
        model_ = pattern(2 * 1024 * 1024 + 77, 9);
        server_.put("/server.zip", archive_);
        server_.put("/model.bin", model_);
        // Sizes and digests come from the very bytes the server hands out, so a test that wants a
        // mismatch changes its own copy of the table.
        assets_ = AssetTable{{server_.url("/server.zip"), sha256(archive_), archive_.size()},
                             {server_.url("/model.bin"), sha256(model_), model_.size()}};
    }

    void start_install(Reply& reply) {
        // The callback holds a reference, so the Reply has to outlive the installation that it was
        // passed to.
        Invocation inv{"install_whisper", nlohmann::json::object(), [&reply](CommandReply r) { reply.set(std::move(r)); }};
        ASSERT_TRUE(dispatcher_.invoke_handler(app_, std::move(inv)));
    }

    Dispatcher dispatcher_;
    FakeApp app_;
    std::shared_ptr<WhisperState> state_;
    // Declared after app_ and so destroyed before it. If a test ends early with a response held
    // back, the server lets it go first, and the join in app_ can then finish.
    DownloadServer server_;
    std::string archive_, model_;
    AssetTable assets_;
};

TEST_F(InstallCommandTest, InstallsWithProgressAndWritesTheMarkerLast) {
    test_support::LogCapture logs;
    std::vector<InstallProgress> progress;
    InstallOutcome out = install_whisper_assets(state_->dir, assets_, [&](const InstallProgress& p) { progress.push_back(p); });
    ASSERT_FALSE(out) << out->display();
    const fs::path dir = state_->dir;
    EXPECT_TRUE(is_whisper_installed(dir));
    // The marker records both digests, one per line with the server's first, so it tells which
    // files were installed and not just that something was.
    EXPECT_EQ(read_file(dir / "installed.ok"), assets_.server.sha256 + "\n" + assets_.model.sha256 + "\n");
    EXPECT_EQ(read_file(dir / "ggml-base.en.bin"), model_);
    EXPECT_FALSE(fs::exists(dir / "server.zip.part"));
    EXPECT_FALSE(fs::exists(dir / "ggml-base.en.bin.part"));
    // One event for the small archive and at least two for the model, one on the way and one at
    // its end.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front().stage, InstallStage::Server);
    EXPECT_EQ(progress.front().downloaded_bytes, archive_.size());  // less than 1 MiB: one event at the end
    EXPECT_EQ(progress.back().stage, InstallStage::Model);
    EXPECT_EQ(progress.back().downloaded_bytes, model_.size());
    EXPECT_NE(logs.text().find("whisper installed at " + dir.string()), std::string::npos);
}

TEST_F(InstallCommandTest, FailedReinstallNoLongerCountsAsInstalled) {
    ASSERT_FALSE(install_whisper_assets(state_->dir, assets_, {}));
    ASSERT_TRUE(is_whisper_installed(state_->dir));

    // The archive now lacks the program: the model still downloads, then Format.
    ASSERT_TRUE(write_zip(dir_ / "other.zip", {{"libggml.so", "g"}}));
    const std::string other = read_file(dir_ / "other.zip");
    server_.put("/other.zip", other);
    // Without this, the program left by the first installation would still be in "bin" and could
    // hide that the new archive has none.
    fs::remove(state_->dir / "bin" / "whisper-server");
    AssetTable no_program = assets_;
    no_program.server = {server_.url("/other.zip"), sha256(other), other.size()};
    const int before = server_.requests();
    InstallOutcome out = install_whisper_assets(state_->dir, no_program, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->display(), "The Whisper download is not in the expected format");
    // One request for the archive and one for the model, so the missing program is noticed only
    // after both downloads.
    EXPECT_EQ(server_.requests() - before, 2);  // the model was fetched first
    EXPECT_FALSE(fs::exists(state_->dir / "installed.ok"));

    // A corrupted server archive never reaches the "bin" folder.
    AssetTable wrong_digest = assets_;
    // Well formed but wrong. The archive behind it does contain the program, so its absence from
    // "bin" below proves that nothing was unpacked.
    wrong_digest.server.sha256 = std::string(64, 'a');
    out = install_whisper_assets(state_->dir, wrong_digest, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, WhisperDownloadError::Kind::Checksum);
    EXPECT_FALSE(fs::exists(state_->dir / "bin" / "whisper-server"));
    EXPECT_FALSE(is_whisper_installed(state_->dir));
}

// A disk that fills up just before the marker: the engine files are there,
// but without a whole marker it must not count as installed.
TEST_F(InstallCommandTest, AMarkerTheDiskHasNoRoomForIsNotWritten) {
    app::test_support::SmallDisk disk(8 * 1024 * 1024);
    // Mounting a disk may not be permitted where the tests run, so the test is skipped with the
    // reason instead of failing.
    if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
    const fs::path dir = disk.path() / "whisper" / "b5454-base.en";
    // A trial run whose files show how much room an installation takes.
    ASSERT_FALSE(install_whisper_assets(dir, assets_, {}));
    // Leave exactly the room an installation takes without its marker.
    fs::remove(dir / "installed.ok");
    // The filling happens while the engine files are still in place. Deleting them afterwards
    // gives back just their blocks; filling after the deletion would leave no room for the engine
    // either.
    ASSERT_TRUE(disk.fill()) << disk.free_blocks() << " blocks still free";
    fs::remove_all(disk.path() / "whisper");

    InstallOutcome out = install_whisper_assets(dir, assets_, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->display(), "Could not write Whisper files: No space left on device");
    EXPECT_TRUE(fs::exists(dir / "ggml-base.en.bin")) << "the disk filled up before the model was in place";
    EXPECT_FALSE(fs::exists(dir / "installed.ok"));
    EXPECT_FALSE(is_whisper_installed(dir));

    disk.make_room();
    // Shows that the failed attempt leaves nothing that blocks the next one: the same folder
    // installs once there is room.
    ASSERT_FALSE(install_whisper_assets(dir, assets_, {}));
    EXPECT_EQ(read_file(dir / "installed.ok"), assets_.server.sha256 + "\n" + assets_.model.sha256 + "\n");
}

TEST_F(InstallCommandTest, NoServerArchiveSetIsAClearError) {
    AssetTable none = assets_;
    none.server = {};
    InstallOutcome out = install_whisper_assets(state_->dir, none, {});
    ASSERT_TRUE(out);
    // Not a network failure, and it says what to do instead.
    EXPECT_EQ(out->display(),
              "This build has no local Whisper engine. Choose Deepgram (cloud) under Transcription in Settings instead");
    // The check comes before any request, so the model is not downloaded for an engine that cannot
    // run.
    EXPECT_EQ(server_.requests(), 0);
}

// The server archive the build puts beside the program is read from there
// like a download: the same size limit, digest, progress and errors.
TEST_F(WhisperInstallTest, FileBesideTheProgramIsReadLikeADownload) {
    auto own = platform::program_directory();
    ASSERT_TRUE(own) << own.error();
    const std::string data = pattern(2 * 1024 * 1024 + 999);
    // Carries the process id, so two runs of this program from the same folder do not overwrite
    // each other's file.
    const fs::path beside = *own / ("whisper_install_test-" + std::to_string(::getpid()) + ".zip");
    write_file(beside, data);
    const std::string url = QUrl::fromLocalFile(QString::fromStdString(beside.string())).toString().toStdString();
    struct Case {
        const char* name;
        DownloadAsset asset;
        std::string error;  // empty: success
        bool kept;          // the download file holds the data
        bool mismatch_logged;
    };
    const std::string checksum = "Downloaded file did not match its expected checksum, so it was discarded";
    // As over HTTP, a file larger than its stated size fails without a log line, and one with
    // other bytes fails with it. The last row is refused for where the file lies, whatever its
    // contents.
    const Case cases[] = {
        {"whole", {url, sha256(data), data.size()}, "", true, false},
        {"one byte more than its size", {url, sha256(data), data.size() - 1}, checksum, false, false},
        {"other bytes", {url, sha256("other"), data.size()}, checksum, false, true},
        {"missing", {url + ".gone", sha256(data), data.size()},
         "Download failed: the server archive that comes with the program cannot be read (", false, false},
        {"outside the program's folder", {"file:///etc/hostname", sha256(data), data.size()},
         "Download failed: only the program's own folder may be read from disk", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / "server.zip.part";
        fs::remove(path);
        test_support::LogCapture logs;
        std::vector<InstallProgress> events;
        InstallOutcome out = download_with_progress(c.asset, path, InstallStage::Server,
                                                    [&](const InstallProgress& p) { events.push_back(p); });
        if (c.error.empty()) {
            EXPECT_FALSE(out) << out->display();
        } else {
            ASSERT_TRUE(out);
            EXPECT_EQ(out->display().substr(0, c.error.size()), c.error) << out->display();
        }
        EXPECT_EQ(fs::exists(path) && read_file(path) == data, c.kept);
        if (c.error == checksum) {
            EXPECT_FALSE(fs::exists(path));
        }
        EXPECT_EQ(logs.text().find("checksum mismatch for " + url) != std::string::npos, c.mismatch_logged);
        if (c.kept) {
            // The third event comes only 999 bytes after the 2 MiB mark. It is sent because the
            // size is reached, not because another MiB has passed.
            ASSERT_EQ(events.size(), 3u);  // after 1 MiB and a bit, 2 MiB and a bit, and at the end
            EXPECT_EQ(events.back().downloaded_bytes, data.size());
            EXPECT_EQ(events.back().total_bytes, data.size());
        }
    }
    fs::remove(beside);
}

// The command uses the table in force, which this test run sets through
// QUORVINEL_WHISPER_ASSETS before anything reads it.
TEST_F(InstallCommandTest, CommandRefusesASecondCallAndSendsProgressEvents) {
    const fs::path table = dir_ / "assets.json";
    nlohmann::json j = {{"server", {{"url", assets_.server.url}, {"size", assets_.server.size}, {"sha256", assets_.server.sha256}}},
                        {"model", {{"url", assets_.model.url}, {"size", assets_.model.size}, {"sha256", assets_.model.sha256}}}};
    write_file(table, j.dump());
    ::setenv("QUORVINEL_WHISPER_ASSETS", table.c_str(), 1);
    init_service_overrides();
    // The table is read once and then kept. If another test in the same process had read it
    // earlier, the installation would go to the built-in addresses, so the test stops here.
    ASSERT_EQ(active_assets().model.url, assets_.model.url) << "the asset table was read before this test";

    server_.set_mode(Mode::Hold);
    test_support::LogCapture logs;
    Reply first, second;
    start_install(first);
    // Waits up to two seconds for the first request. From then on the installation is under way
    // and held at its first body, so the second call is sure to meet it.
    for (int i = 0; i < 200 && server_.requests() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(state_->installing.load());
    start_install(second);
    auto refused = second.wait();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->json, R"("Whisper is already downloading")");
    // The refused call must not clear the flag on its way out, as it belongs to the first call.
    // Otherwise a third call would start a second installation beside the running one.
    EXPECT_TRUE(state_->installing.load());
    EXPECT_EQ(whisper_status(*state_).dump(), R"({"installed":false,"installing":true,"downloadBytes":156892851})");

    server_.release();
    auto done = first.wait();
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->ok) << done->json;
    EXPECT_EQ(done->json, "null");
    // Checked right after the reply, which means that the flag has to be cleared before the reply
    // is sent. The other way round, a user who retries at once could be refused.
    EXPECT_FALSE(state_->installing.load());
    EXPECT_TRUE(is_whisper_installed(state_->dir));
    auto events = app_.events_copy();
    ASSERT_FALSE(events.empty());
    for (auto& [name, payload] : events) {
        EXPECT_EQ(name, "whisper:install-progress");
    }
    EXPECT_EQ(events.back().second, (nlohmann::json{{"stage", "model"}, {"downloadedBytes", model_.size()}, {"totalBytes", model_.size()}}));
    // Covers the refused call as well: being told to wait is not logged as a failed installation.
    EXPECT_EQ(logs.text().find("whisper install failed"), std::string::npos);

    // A failure is logged once and is the reply's text.
    server_.set_mode(Mode::NotFound);
    Reply failed;
    start_install(failed);
    auto f = failed.wait();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->ok);
    // The reply is JSON text, so the message starts with a quotation mark.
    EXPECT_EQ(f->json.rfind("\"Download failed: ", 0), 0u) << f->json;
    EXPECT_NE(logs.text().find("whisper install failed: Download failed: "), std::string::npos);
    EXPECT_FALSE(state_->installing.load());
}

TEST(WhisperAssetTable, ReadsAndChecksTheTable) {
    const std::string d(64, 'a');
    // Builds a table in which only the server entry varies, so that a refusal below can come only
    // from that entry. Upper-case digits make a digest invalid even though they are hexadecimal,
    // and text that is not an object, or not JSON at all, is refused too.
    auto table = [&](const std::string& url, const std::string& sha = std::string(64, 'a')) {
        return nlohmann::json{{"server", {{"url", url}, {"size", 5}, {"sha256", sha}}},
                              {"model", {{"url", "https://example.org/m"}, {"size", 7}, {"sha256", d}}}}
            .dump();
    };
    // Plain http is accepted here because the host is a loopback address; the same scheme with
    // example.org is refused below.
    auto ok = parse_asset_table(table("http://127.0.0.1:9/s.zip"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->server.size, 5u);
    EXPECT_EQ(ok->model.url, "https://example.org/m");
    // The model alone: the server archive stays the build's own.
    auto model_only = parse_asset_table(
        nlohmann::json{{"model", {{"url", "http://127.0.0.1:9/m"}, {"size", 7}, {"sha256", d}}}}.dump());
    ASSERT_TRUE(model_only) << model_only.error();
    // Compared with the built-in table and not with fixed text, so the test holds whichever server
    // archive the build names.
    EXPECT_EQ(model_only->server.url, builtin_assets().server.url);
    EXPECT_EQ(model_only->server.sha256, builtin_assets().server.sha256);
    EXPECT_EQ(model_only->model.url, "http://127.0.0.1:9/m");
    // Only the built-in table may name a file.
    for (const std::string& bad : {table("http://example.org/s.zip"), table("ftp://127.0.0.1/s"), table("file:///tmp/s.zip"),
                                   table(builtin_assets().server.url),
                                   table("https://x/s", std::string(64, 'A')), std::string("[]"), std::string("{")})
        EXPECT_FALSE(parse_asset_table(bad)) << bad;
}

}  // namespace
