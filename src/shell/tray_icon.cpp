#include "shell/tray_icon.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include <utility>

#include "lib/log.h"

namespace app {

namespace {
constexpr const char* kTarget = "app_lib::shell";
}

TrayIcon::TrayIcon(TrayConfig config, const QIcon& icon, QObject* parent)
    : QObject(parent), config_(std::move(config)) {
    icon_ = new QSystemTrayIcon(this);
    icon_->setObjectName(QString::fromStdString(config_.id));
    icon_->setToolTip(QString::fromStdString(config_.tooltip));
    if (!icon.isNull()) icon_->setIcon(icon);
    menu_ = new QMenu();
    menu_->setObjectName(QStringLiteral("tray-menu"));
    for (const auto& item : config_.menu) {
        if (item.separator) {
            menu_->addSeparator();
            continue;
        }
        QAction* a = menu_->addAction(QString::fromStdString(item.label));
        a->setObjectName(QString::fromStdString(item.id));
        const std::string id = item.id;
        connect(a, &QAction::triggered, this, [this, id] {
            if (config_.on_menu_event) config_.on_menu_event(id);
        });
    }
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (!config_.on_icon_event) return;
        TrayIconEvent ev;
        switch (reason) {
            case QSystemTrayIcon::Trigger:
                ev.kind = TrayIconEvent::Kind::Click;
                ev.button = MouseButton::Left;
                break;
            case QSystemTrayIcon::Context:
                ev.kind = TrayIconEvent::Kind::Click;
                ev.button = MouseButton::Right;
                break;
            case QSystemTrayIcon::MiddleClick:
                ev.kind = TrayIconEvent::Kind::Click;
                ev.button = MouseButton::Middle;
                break;
            case QSystemTrayIcon::DoubleClick:
                ev.kind = TrayIconEvent::Kind::DoubleClick;
                break;
            default:
                return;
        }
        ev.state = ButtonState::Up;
        config_.on_icon_event(ev);
    });
}

// The menu has no parent widget; it goes with the icon.
TrayIcon::~TrayIcon() {
    delete icon_;
    delete menu_;
}

void TrayIcon::show() {
    icon_->show();
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        log::warn(kTarget, "no system tray is running; the tray icon appears when one starts");
}

}  // namespace app
