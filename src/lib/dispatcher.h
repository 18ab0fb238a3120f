#pragma once
// The command dispatcher: page commands by name, their arguments, the shared
// states they declare, and exactly one reply per known command.
//
// Each module registers its own commands at start-up:
//
//   Status register_key_commands(Dispatcher& d) {
//       return d.add("save_api_key", {Runs::Main, [](CommandContext& c) -> Result<Json> {
//           auto provider = c.args().get<KeyProvider>("provider");
//           if (!provider) return err(provider.error());
//           ...
//           return Json(nullptr);
//       }});
//   }
//
// Only the names of kCommandTable can be registered, each once, with the way
// it runs in the table. A name that nobody registered is unknown to the shell.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "lib/app_handle.h"
#include "lib/args.h"
#include "lib/result.h"

namespace app {

struct AnswersState;
struct WhisperState;

// Command results keep their keys in the order they are set.
using Json = nlohmann::ordered_json;

// What goes back to the page: `json` is compact JSON text, the result on
// success or the error text as a JSON string on failure.
struct CommandReply {
    bool ok = false;
    std::string json;
};

// One command from a page.
struct Invocation {
    std::string command;
    nlohmann::json arguments;  // the argument object
    // Called exactly once for a known command; on the main thread, also for
    // commands that run as tasks.
    std::function<void(CommandReply)> reply;
};

enum class Runs {
    Main,  // the body runs on the main thread before invoke_handler returns; it
           // replies from there, or later through CommandContext::defer()
    Task,  // the body runs as a task of the runtime and replies when it ends
};

// A reply given later by a main-thread body whose work runs elsewhere (a call
// that may block): the body takes it with CommandContext::defer(), hands it to
// that work and returns at once. `complete` may be called from any thread;
// the page gets its reply on the main thread. Only the first completion
// counts; a handle dropped without one replies with an internal error, so
// the page is never left waiting. After quit nothing is sent.
class DeferredReply {
public:
    DeferredReply(AppHandle& app, std::function<void(CommandReply)> reply);
    ~DeferredReply();
    DeferredReply(const DeferredReply&) = delete;
    DeferredReply& operator=(const DeferredReply&) = delete;

    void complete(const Result<Json>& outcome);

private:
    AppHandle& app_;
    std::mutex mutex_;
    std::function<void(CommandReply)> reply_;  // empty once completed
};
using Deferred = std::shared_ptr<DeferredReply>;

// What a body gets: the application handle, the page arguments and the
// shared states.
class CommandContext {
public:
    CommandContext(AppHandle& app, std::string_view command, const nlohmann::json& arguments,
                   std::function<void(CommandReply)>* reply = nullptr)
        : app_(app), command_(command), args_(command_, arguments), reply_(reply) {}

    AppHandle& app() { return app_; }
    const std::string& command() const { return command_; }
    const ArgReader& args() const { return args_; }

    // Main-thread bodies only: the reply now comes from the returned handle,
    // and the body's own return value is ignored. Null in a task body, whose
    // result is its reply.
    Deferred defer();
    bool deferred() const { return deferred_ != nullptr; }

    // The registered state of type T; `field` is the command's name for it
    // (state, transcriber, answers, docs, whisper), used in the refusal.
    template <class T>
    Result<std::shared_ptr<T>> state(std::string_view field) const {
        auto s = app_.states().template get<T>();
        if (!s) return err(missing_state(field));
        return s;
    }

private:
    std::string missing_state(std::string_view field) const;

    AppHandle& app_;
    std::string command_;
    ArgReader args_;
    std::function<void(CommandReply)>* reply_;
    Deferred deferred_;
};

using CommandBody = std::function<Result<Json>(CommandContext&)>;

struct CommandDef {
    Runs runs = Runs::Main;
    CommandBody body;
};

struct CommandEntry {
    std::string_view name;
    Runs runs;
};

// Every command the pages may invoke, and where it runs.
inline constexpr std::array<CommandEntry, 18> kCommandTable{{
    {"quit_app", Runs::Main},
    {"show_editor", Runs::Main},
    {"set_prompter_visible", Runs::Main},
    {"pin_prompter_top_center", Runs::Main},
    {"capture_status", Runs::Main},
    {"save_api_key", Runs::Main},
    {"delete_api_key", Runs::Main},
    {"api_key_status", Runs::Main},
    {"start_listening", Runs::Main},
    {"stop_listening", Runs::Main},
    {"is_listening", Runs::Main},
    {"whisper_status", Runs::Main},
    {"install_whisper", Runs::Task},
    {"set_ai_notes", Runs::Main},
    {"ask_ai", Runs::Main},
    {"list_documents", Runs::Main},
    {"add_documents", Runs::Task},
    {"remove_document", Runs::Main},
}};

// Filled at start-up before the first command; afterwards only read, so it
// needs no lock. Task commands keep a reference to the AppHandle, which must
// live until the process ends.
class Dispatcher {
public:
    // Registers a command. Fails for a name outside kCommandTable, a second
    // registration, a `runs` that differs from the table, or an empty body.
    Status add(std::string name, CommandDef def);
    bool has(std::string_view name) const;

    // Called by the shell on the main thread. False for a name that is not
    // registered (matched exactly, case-sensitively): the shell then refuses
    // it with "Command {} not found". True otherwise; the reply follows, from
    // here for main commands, posted to the main thread for task commands.
    bool invoke_handler(AppHandle& app, Invocation invocation) const;

private:
    std::unordered_map<std::string, CommandDef> commands_;
};

// The command error value: the text as a JSON string.
Json into_command_error(std::string_view text);
// A body's outcome as the reply: the compact JSON of the result, or the error value.
CommandReply respond_json(const Result<Json>& outcome);

// ---- bodies of the core commands ---------------------------------------------

inline constexpr uint64_t kNotesLimit = 100000;  // Unicode code points
// The one-time download size the editor shows.
inline constexpr uint64_t kWhisperDownloadBytes = 156892851;

// Replaces the stored notes by `notes` as received, unless it has more than
// kNotesLimit code points.
Status set_ai_notes(AnswersState& answers, std::string notes);
// {"installed":…,"installing":…,"downloadBytes":156892851}
Json whisper_status(const WhisperState& whisper);

// quit_app, set_ai_notes, whisper_status.
Status register_core_commands(Dispatcher& dispatcher);

}  // namespace app
