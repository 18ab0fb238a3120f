// The shell's open-file dialog.
#include <QFileDialog>
#include <QStringList>

#include <memory>

#include "shell/shell.h"
#include "shell/web_window.h"

namespace app {

void Shell::open_files_dialog(const OpenFilesDialog& dialog, std::function<void(std::vector<std::string>)> done) {
    // The desktop's own dialog when Qt's platform theme offers one (GTK,
    // KDE, the portal); Qt falls back to its own where none is offered.
    QWidget* parent = web_window("main");
    auto* dlg = new QFileDialog(parent, QString::fromStdString(dialog.title));
    dlg->setFileMode(dialog.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    dlg->setAcceptMode(QFileDialog::AcceptOpen);
    QStringList patterns;
    for (const std::string& ext : dialog.extensions) patterns << QStringLiteral("*.") + QString::fromStdString(ext);
    dlg->setNameFilter(QString::fromStdString(dialog.filter_name) + QStringLiteral(" (") + patterns.join(' ') +
                       QStringLiteral(")"));
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    auto answered = std::make_shared<bool>(false);
    QObject::connect(dlg, &QFileDialog::filesSelected, dlg, [done, answered](const QStringList& files) {
        if (*answered) return;
        *answered = true;
        std::vector<std::string> paths;
        for (const QString& f : files) paths.push_back(f.toStdString());
        done(std::move(paths));
    });
    QObject::connect(dlg, &QFileDialog::finished, dlg, [done, answered](int) {
        if (*answered) return;
        *answered = true;
        done({});
    });
    dlg->open();
    dlg->raise();
    dlg->activateWindow();
}

}  // namespace app
