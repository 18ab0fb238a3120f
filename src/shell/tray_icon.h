#pragma once
// The tray icon the setup step asks for: its menu, and the hand-off of menu
// choices and icon clicks to the handlers of the tray configuration.
//
// Clicks count when the button is released over the icon: a left release is
// the icon's click, a right release opens the menu. Qt's own X11 tray icon
// acts on the press, so its button events are taken over here.
#include <QIcon>
#include <QObject>

#include "lib/app_handle.h"

class QMenu;
class QSystemTrayIcon;

namespace app {

class TrayIcon : public QObject {
    Q_OBJECT
public:
    TrayIcon(TrayConfig config, const QIcon& icon, QObject* parent);
    ~TrayIcon() override;

    // Puts the icon into the tray (or waits for a tray host to appear).
    void show();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void icon_event(TrayIconEvent::Kind kind, MouseButton button);

    TrayConfig config_;
    QSystemTrayIcon* icon_ = nullptr;
    QMenu* menu_ = nullptr;
};

}  // namespace app
