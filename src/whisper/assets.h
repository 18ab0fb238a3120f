#pragma once
// Installation of the local speech engine: two streamed, SHA-256-checked
// downloads (the server archive and the model), extraction of the server
// program and its libraries into "bin", and the marker that makes it count
// as installed (is_whisper_installed in lib/states.h).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace app {
class Dispatcher;
struct WhisperState;
}

namespace app::whisper {

// One download, fixed at build time (or by QUORVINEL_WHISPER_ASSETS in tests).
struct DownloadAsset {
    std::string url;
    std::string sha256;  // 64 lowercase hexadecimal characters
    uint64_t size = 0;
};

struct AssetTable {
    DownloadAsset server;  // SERVER_ARCHIVE
    DownloadAsset model;   // MODEL_FILE
};

// The table the build was configured with. On Linux its server archive is
// the one the build packed beside the program (a file: address there).
AssetTable builtin_assets();
// Reads {"server":{"url","size","sha256"},"model":{...}}; without "server"
// the built-in server archive stays. Addresses must be https, or http on a
// loopback host.
Result<AssetTable> parse_asset_table(std::string_view json_text);
// The table in force: the QUORVINEL_WHISPER_ASSETS file when it is set and
// valid (an invalid one is logged and the built-in table kept). Read once.
const AssetTable& active_assets();

// Whether a download may follow a redirect from `from` to `to`: https may
// only go to https, http (on a loopback host) to https or to another
// loopback http address.
bool redirect_allowed(std::string_view from, std::string_view to);

enum class InstallStage { Server, Model };
std::string_view stage_name(InstallStage stage);  // "server", "model"

struct InstallProgress {
    InstallStage stage = InstallStage::Server;
    uint64_t downloaded_bytes = 0;
    uint64_t total_bytes = 0;  // the asset's size, never the length header
};
// {"stage":…,"downloadedBytes":…,"totalBytes":…}
nlohmann::ordered_json to_json(const InstallProgress& p);

using ProgressFn = std::function<void(const InstallProgress&)>;

struct WhisperDownloadError {
    // Unavailable: this build has no server archive to install.
    enum class Kind { Download, Checksum, Io, Format, Unavailable };
    Kind kind = Kind::Io;
    std::string detail;  // the client's or the file system's text (Download, Io)

    std::string display() const;
    static WhisperDownloadError download(std::string t) { return {Kind::Download, std::move(t)}; }
    static WhisperDownloadError checksum() { return {Kind::Checksum, {}}; }
    static WhisperDownloadError io(std::string t) { return {Kind::Io, std::move(t)}; }
    static WhisperDownloadError format() { return {Kind::Format, {}}; }
    static WhisperDownloadError unavailable() { return {Kind::Unavailable, {}}; }
};
// Empty on success.
using InstallOutcome = std::optional<WhisperDownloadError>;

// How long a download may wait: for the request to go out, and then for
// each next piece of the body.
struct DownloadLimits {
    std::chrono::milliseconds connect{20000};
    std::chrono::milliseconds stall{60000};
};

// Streams one asset into `path` (created or truncated), hashing it on the way,
// and reports progress after each piece that takes the count more than 1 MiB
// past the last report, and when the count reaches the asset's size. Blocks
// the calling thread; the network work runs on the runtime thread and the
// writes on the blocking pool. Must not be called on either.
InstallOutcome download_with_progress(const DownloadAsset& asset, const std::filesystem::path& path,
                                      InstallStage stage, const ProgressFn& progress,
                                      const DownloadLimits& limits = {});

// How much extraction may write: far more than the real server's files,
// which are a few MiB each (its whole archive packs to under 9 MB).
struct ExtractLimits {
    uint64_t member = 64ull << 20;  // one extracted file
    uint64_t total = 256ull << 20;  // all extracted files together
};

// Copies the server program and its libraries out of the ZIP archive into
// `bin`, flattened, in the archive's letter case. An archive whose wanted
// members declare or inflate to more than the limits is the format error.
// Blocking.
InstallOutcome extract_whisper_server(const std::filesystem::path& archive, const std::filesystem::path& bin,
                                      const ExtractLimits& limits = {});

// Whether an archive member's final name is one to extract.
bool is_wanted_member(std::string_view file_name);

// The whole installation into `dir`. Blocks the calling thread.
InstallOutcome install_whisper_assets(const std::filesystem::path& dir, const AssetTable& assets,
                                      const ProgressFn& progress, const DownloadLimits& limits = {});

// The marker's content: both expected digests, each followed by a line feed.
std::string marker_text(const AssetTable& assets);

// install_whisper.
Status register_whisper_commands(Dispatcher& dispatcher);

}  // namespace app::whisper
