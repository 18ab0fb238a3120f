#pragma once
// The tray icon the setup step asks for: its menu, and the hand-off of menu
// choices and icon clicks to the handlers of the tray configuration.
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

private:
    TrayConfig config_;
    QSystemTrayIcon* icon_ = nullptr;
    QMenu* menu_ = nullptr;
};

}  // namespace app
