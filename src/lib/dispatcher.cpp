/*
 * Finds a page's command by name, runs its registered body and turns the outcome into compact JSON
 * for the page. Main-thread bodies run inside invoke_handler, while task bodies run elsewhere and
 * have their reply posted back to the main thread. Both go through run_body, which turns a thrown
 * exception into an error reply. A main-thread body can take the reply function away with defer(),
 * and the DeferredReply then owns it until its first completion. Registration must be finished
 * before the first command, because the map is read without a lock.
 */
#include "lib/dispatcher.h"

#include <exception>
#include <optional>

#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/states.h"

namespace app {

namespace {

const CommandEntry* table_entry(std::string_view name) {
    for (const auto& entry : kCommandTable)
        if (entry.name == name) return &entry;
    return nullptr;
}

// Runs the body; a body that throws still gives the page its one reply. Empty
// when the body deferred its reply; a throw after deferring completes it.
std::optional<CommandReply> run_body(const CommandBody& body, AppHandle& app, const std::string& command,
                                     const nlohmann::json& arguments,
                                     std::function<void(CommandReply)>* reply = nullptr) {
    // Declared outside the try block so that the catch handlers can still see whether the body
    // deferred before it threw. It stays empty if building the context itself throws.
    std::optional<CommandContext> context;
    auto fail = [&](std::string text) -> std::optional<CommandReply> {
        if (context && context->deferred()) {
            context->defer()->complete(err(std::move(text)));
            return std::nullopt;
        }
        return respond_json(err(std::move(text)));
    };
    try {
        context.emplace(app, command, arguments, reply);
        Result<Json> outcome = body(*context);
        // Once deferred, the handle owns the reply function, so the outcome is dropped here;
        // sending it too would answer twice.
        if (context->deferred()) return std::nullopt;
        return respond_json(outcome);
    } catch (const std::exception& e) {
        return fail(std::string("internal error: ") + e.what());
    } catch (...) {
        return fail("internal error");
    }
}

size_t count_code_points(std::string_view text) {
    size_t count = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. For "é" (C3 A9), C3 & C0 is
    // C0 and counts, A9 & C0 is 80 and does not, giving 1.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

}  // namespace

DeferredReply::DeferredReply(AppHandle& app, std::function<void(CommandReply)> reply)
    : app_(app), reply_(std::move(reply)) {}

// After an earlier completion reply_ is already empty, so this call sends nothing.
DeferredReply::~DeferredReply() { complete(err("internal error: the command ended without a reply")); }

void DeferredReply::complete(const Result<Json>& outcome) {
    std::function<void(CommandReply)> send;
    {
        std::lock_guard lock(mutex_);
        // The function is taken out under the lock, so of several threads completing at once just
        // one gets it. A moved-from std::function has an unspecified state, hence the explicit
        // reset to null.
        send = std::move(reply_);
        reply_ = nullptr;
    }
    if (!send || Runtime::get().quitting()) return;
    // Always through the event loop, also from the main thread, so a reply
    // never runs inside the code that completes it.
    app_.post_main([send = std::move(send), reply = respond_json(outcome)]() mutable { send(std::move(reply)); });
}

Deferred CommandContext::defer() {
    // The first call moves the reply function out of the invocation; later calls return the same
    // handle. Without a reply pointer, as in a task body, the result stays null.
    if (!deferred_ && reply_) deferred_ = std::make_shared<DeferredReply>(app_, std::move(*reply_));
    return deferred_;
}

std::string CommandContext::missing_state(std::string_view field) const {
    std::string text = "state not managed for field `";
    text.append(field).append("` on command `").append(command_).append("`");
    return text;
}

Status Dispatcher::add(std::string name, CommandDef def) {
    const CommandEntry* entry = table_entry(name);
    if (!entry) return err("unknown command name " + name);
    if (entry->runs != def.runs) return err("command " + name + " registered to run in the wrong place");
    if (!def.body) return err("command " + name + " registered without a body");
    // emplace leaves an existing entry untouched, so the first registration stays in force when a
    // second one is refused.
    if (!commands_.emplace(name, std::move(def)).second) return err("command " + name + " registered twice");
    return Status::success();
}

bool Dispatcher::has(std::string_view name) const { return commands_.count(std::string(name)) != 0; }

bool Dispatcher::invoke_handler(AppHandle& app, Invocation invocation) const {
    auto it = commands_.find(invocation.command);
    if (it == commands_.end()) return false;
    const CommandDef& def = it->second;

    if (def.runs == Runs::Main) {
        // Passing the address of invocation.reply is what makes defer() possible. A deferred body
        // yields an empty optional, so the moved-from function is not called below.
        auto reply = run_body(def.body, app, invocation.command, invocation.arguments, &invocation.reply);
        if (reply && invocation.reply) invocation.reply(std::move(*reply));
        return true;
    }

    // The task owns the whole invocation and runs to its end; nobody waits for it.
    app.spawn([&app, body = def.body, invocation = std::move(invocation)]() mutable {
        // No reply pointer is passed, so defer() cannot take effect and run_body always returns a
        // value; the dereference relies on that.
        CommandReply reply = *run_body(body, app, invocation.command, invocation.arguments);
        // After quit nobody is left to answer.
        if (!invocation.reply || Runtime::get().quitting()) return;
        app.post_main([send = std::move(invocation.reply), reply = std::move(reply)]() mutable {
            send(std::move(reply));
        });
    });
    return true;
}

Json into_command_error(std::string_view text) { return Json(std::string(text)); }

// Indent -1 gives JSON without line breaks. Invalid UTF-8 is replaced because dump would otherwise
// throw, and the task path calls this for errors outside the try block. An error text of x becomes
// ok = false with the JSON string "x", quotes included.
CommandReply respond_json(const Result<Json>& outcome) {
    const auto replace = Json::error_handler_t::replace;
    if (outcome.ok()) return {true, outcome.value().dump(-1, ' ', false, replace)};
    return {false, into_command_error(outcome.error()).dump(-1, ' ', false, replace)};
}

// ---- core bodies ---------------------------------------------------------------

Status set_ai_notes(AnswersState& answers, std::string notes) {
    // Exactly 100000 code points are accepted and 100001 refused, in which case the stored notes
    // stay as they were. Counting bytes instead would refuse non-ASCII notes too early.
    if (count_code_points(notes) > kNotesLimit)
        return err("Notes are too long (limit " + std::to_string(kNotesLimit) + " characters)");
    answers.replace_notes(std::move(notes));
    return Status::success();
}

Json whisper_status(const WhisperState& whisper) {
    Json status;
    status["installed"] = is_whisper_installed(whisper.dir);
    status["installing"] = whisper.installing.load();
    status["downloadBytes"] = kWhisperDownloadBytes;
    return status;
}

// Stops at the first refused registration and returns its error; commands added before it stay
// registered.
Status register_core_commands(Dispatcher& dispatcher) {
    Status s = dispatcher.add("quit_app", {Runs::Main, [](CommandContext& c) -> Result<Json> {
                                               log::info("app_lib", "quit requested from editor");
                                               c.app().exit(0);
                                               return Json(nullptr);
                                           }});
    if (!s) return s;

    s = dispatcher.add("set_ai_notes", {Runs::Main, [](CommandContext& c) -> Result<Json> {
                                            // The state is looked up before the argument, so when
                                            // both are missing the page sees the state refusal.
                                            // The local shared pointer keeps the state alive
                                            // during the update.
                                            auto answers = c.state<AnswersState>("answers");
                                            if (!answers) return err(answers.error());
                                            auto notes = c.args().get<std::string>("notes");
                                            if (!notes) return err(notes.error());
                                            Status set = set_ai_notes(**answers, std::move(*notes));
                                            if (!set) return err(set.error());
                                            return Json(nullptr);
                                        }});
    if (!s) return s;

    return dispatcher.add("whisper_status", {Runs::Main, [](CommandContext& c) -> Result<Json> {
                                                 auto whisper = c.state<WhisperState>("whisper");
                                                 if (!whisper) return err(whisper.error());
                                                 return whisper_status(**whisper);
                                             }});
}

}  // namespace app
