#pragma once
// The one QCoreApplication of a test program, made on first use and kept:
// Qt's network and timer classes need it, and it must outlive every test.
#include <QCoreApplication>

#include <errno.h>

namespace app::test_support {

inline void qapp() {
    static int argc = 1;
    // Named after the test program, as Qt would name it from a real argv.
    static char* argv[] = {program_invocation_short_name, nullptr};
    static auto* app = new QCoreApplication(argc, argv);
    (void)app;
}

}  // namespace app::test_support
