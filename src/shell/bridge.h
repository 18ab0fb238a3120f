#pragma once
// The command bridge: one message from a page, read, checked against the
// permission list and handed to the shell operation or program command it
// names; and the reply that goes back to the page.
#include <QObject>
#include <QPointer>

#include <string>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace app {

namespace shell {
class PageStoreFacility;
struct PageMessage;
}

class EventHub;
class Shell;
class ShortcutRegistry;
class WebWindow;

class Bridge : public QObject {
    Q_OBJECT
public:
    Bridge(Shell& shell, EventHub& events, ShortcutRegistry& shortcuts, shell::PageStoreFacility& store,
           QObject* parent);

    // One message from the page of `from` (its key already checked).
    void handle(WebWindow& from, const std::string& text);

private:
    void route(WebWindow& from, shell::PageMessage msg);
    void failed(QPointer<WebWindow> win, const std::string& label, long long id, const std::string& what);
    void reply_to(QPointer<WebWindow> win, long long id, bool ok, const std::string& json_text);
    Result<nlohmann::json> shell_operation(WebWindow& from, const std::string& op, const nlohmann::json& args);

    Shell& shell_;
    EventHub& events_;
    ShortcutRegistry& shortcuts_;
    shell::PageStoreFacility& store_;
};

}  // namespace app
