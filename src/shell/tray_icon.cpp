/*
 * Builds a system tray icon with its menu and turns what the user does with either into calls of
 * the handlers in the tray configuration. Clicks arrive by two paths that meet in icon_event():
 * the activated signal of QSystemTrayIcon, and button releases caught by an application-wide event
 * filter for the widget Qt itself uses on X11. The filter consumes presses and releases of that
 * widget, so the same click does not come in by both paths.
 */
#include "shell/tray_icon.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QWidget>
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
        // The handler holds its own copy of the id, so it depends neither on the loop variable nor
        // on the menu vector staying in place.
        const std::string id = item.id;
        connect(a, &QAction::triggered, this, [this, id] {
            if (config_.on_menu_event) config_.on_menu_event(id);
        });
    }
    // Tray hosts that draw the icon themselves (StatusNotifier) show this
    // menu on their own and report clicks once they are complete.
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        switch (reason) {
            case QSystemTrayIcon::Trigger: icon_event(TrayIconEvent::Kind::Click, MouseButton::Left); break;
            case QSystemTrayIcon::Context: icon_event(TrayIconEvent::Kind::Click, MouseButton::Right); break;
            case QSystemTrayIcon::MiddleClick: icon_event(TrayIconEvent::Kind::Click, MouseButton::Middle); break;
            case QSystemTrayIcon::DoubleClick: icon_event(TrayIconEvent::Kind::DoubleClick, MouseButton::Left); break;
            default: break;
        }
    });
    // The X11 icon is a widget of Qt's own; its presses never reach it.
    qApp->installEventFilter(this);
}

// Both click paths report finished clicks, which is why the state is Up for each event; without a
// configured handler nothing is built.
void TrayIcon::icon_event(TrayIconEvent::Kind kind, MouseButton button) {
    if (!config_.on_icon_event) return;
    TrayIconEvent ev;
    ev.kind = kind;
    ev.button = button;
    ev.state = ButtonState::Up;
    config_.on_icon_event(ev);
}

// Sees the events of the whole application, so the cheap type test comes first. Returning true
// ends delivery; false lets the event go on to its receiver.
bool TrayIcon::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease) return false;
    // The class is private to Qt and has no header to cast with, so it is matched by its
    // meta-object name.
    if (!watched->isWidgetType() || !watched->inherits("QSystemTrayIconSys")) return false;
    if (type == QEvent::MouseButtonPress) return true;
    auto* mouse = static_cast<QMouseEvent*>(event);
    // A release away from the icon is a click abandoned.
    if (!static_cast<QWidget*>(watched)->rect().contains(mouse->position().toPoint())) return true;
    switch (mouse->button()) {
        case Qt::LeftButton:
            icon_event(TrayIconEvent::Kind::Click, MouseButton::Left);
            break;
        case Qt::RightButton:
            // popup() returns at once, so the click handler below runs while the menu is open.
            menu_->popup(mouse->globalPosition().toPoint());
            icon_event(TrayIconEvent::Kind::Click, MouseButton::Right);
            break;
        case Qt::MiddleButton:
            icon_event(TrayIconEvent::Kind::Click, MouseButton::Middle);
            break;
        default:
            break;
    }
    return true;
}

// The menu has no parent widget; it goes with the icon.
TrayIcon::~TrayIcon() {
    // The icon goes first because it still refers to the menu. Deleting it here also takes it off
    // the list of children, so QObject does not delete it again.
    delete icon_;
    delete menu_;
}

void TrayIcon::show() {
    icon_->show();
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        log::warn(kTarget, "no system tray is running; the tray icon appears when one starts");
}

}  // namespace app
