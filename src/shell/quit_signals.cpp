#include "shell/quit_signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace app::shell {
namespace {

int g_pipe[2] = {-1, -1};

void on_posix_signal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    // Best effort: a full pipe already holds a pending quit.
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
    errno = saved;
}

}  // namespace

Status watch_quit_signals(std::function<void(int)> on_signal) {
    if (g_pipe[0] != -1) return err(std::string("quit signals are watched already"));
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return err(std::string("cannot create the signal pipe: ") + std::strerror(errno));

    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [on_signal = std::move(on_signal)] {
        unsigned char b[16];
        ssize_t n;
        while ((n = ::read(g_pipe[0], b, sizeof b)) > 0)
            for (ssize_t i = 0; i < n; ++i) on_signal(b[i]);
    });

    struct sigaction sa {};
    sa.sa_handler = on_posix_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        if (::sigaction(sig, &sa, nullptr) != 0)
            return err(std::string("cannot handle signal ") + std::to_string(sig) + ": " + std::strerror(errno));
    return {};
}

}  // namespace app::shell
