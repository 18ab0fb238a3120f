#include <gtest/gtest.h>

#include <QCoreApplication>

#include <filesystem>

#include "lib/runtime.h"
#include "support/stand_in.h"
#include "whisper/server.h"

using namespace app;
using namespace app::test_support;

// Quitting the program ends the local server, even while a session still holds it.
TEST(WhisperQuit, QuittingEndsTheServer) {
    int argc = 1;
    char arg0[] = "whisper_quit_test";
    char* argv[] = {arg0, nullptr};
    QCoreApplication qapp(argc, argv);
    auto root = make_temp_folder("whisper_quit");
    install_stand_in(root / "engine", root / "records");
    set_stand_in_mode("serve");
    whisper::ServerStart start = whisper::start_whisper_server(root / "engine");
    ASSERT_TRUE(start.server) << start.error->display();
    const int pid = start.server->child().pid();
    ASSERT_TRUE(process_alive(pid));
    // start still holds the server here, so the process must be ended by quitting itself and not
    // by the last reference going away.
    Runtime::get().begin_quit();
    EXPECT_FALSE(process_alive(pid));
    std::filesystem::remove_all(root);
}
