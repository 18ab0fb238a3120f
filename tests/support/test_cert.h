#pragma once
// A throw-away self-signed certificate for 127.0.0.1, made with openssl.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace app::test_support {

struct TestCert {
    std::filesystem::path cert;
    std::filesystem::path key;
};

// Writes cert.pem and key.pem into `dir`; empty paths when openssl failed.
inline TestCert make_test_cert(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    TestCert c{dir / "cert.pem", dir / "key.pem"};
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                            " -addext subjectAltName=IP:127.0.0.1 -keyout '" + c.key.string() + "' -out '" +
                            c.cert.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return c;
}

}  // namespace app::test_support
