/*
 * Carries out the model's requests to the desktop through Qt's dialogs and the login manager's
 * D-Bus interface. The dialogs hold the caller until the user has answered, and a cancelled
 * chooser comes back as an empty list or no folder. Between calls the class keeps the parent
 * window and the inhibitor's file descriptor, which stays open for as long as the computer is to
 * be kept awake.
 */
#include "DesktopPeers.hpp"

#include "Looks.hpp"

#include "loc/AppInfo.hpp"
#include "loc/KQDebug.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace kq {

namespace {

// Encodes the name the way Qt does for the file system, so the path's bytes are those the system's
// file calls expect.
Path localPath(const QString& path) { return Path(QFile::encodeName(path).toStdString()); }

std::vector<Path> localPaths(const QStringList& chosen) {
    std::vector<Path> paths;
    for (const QString& path : chosen) paths.push_back(localPath(path));
    return paths;
}

} // namespace

void DesktopPeers::keepAwake(bool on) {
    if (!on) {
        inhibitor_ = QDBusUnixFileDescriptor();  // closing our copy ends the inhibition
        return;
    }
    // Asking again while a descriptor is held changes nothing, so repeated calls need a single
    // release.
    if (inhibitor_.isValid()) return;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        KQDebug::log("keep awake: no system bus");
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                       "org.freedesktop.login1.Manager", "Inhibit");
    call << QStringLiteral("idle") << qs(AppInfo::name) << QStringLiteral("Converting clips") << QStringLiteral("block");
    // The call blocks this thread for at most 2000 ms. A timeout or a refusal arrives as an error
    // reply, which is logged and leaves no inhibitor held.
    QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, 2000);
    if (reply.isValid()) inhibitor_ = reply.value();
    else KQDebug::log("keep awake: " + reply.error().message().toStdString());
}

void DesktopPeers::requestAttention() {
    // The guarded pointer turns null when the window is destroyed.
    if (window_) QApplication::alert(window_);
}

void DesktopPeers::alert(const std::string& message, const std::string& info) {
    QMessageBox box(QMessageBox::Information, QString(), qs(message), QMessageBox::Ok, window_);
    box.setInformativeText(qs(info));
    box.exec();
}

bool DesktopPeers::ask(const std::string& message, const std::string& info, const std::string& first,
                       const std::string& second) {
    QMessageBox box(QMessageBox::Question, QString(), qs(message), QMessageBox::NoButton, window_);
    box.setInformativeText(qs(info));
    QPushButton* yes = box.addButton(qs(first), QMessageBox::AcceptRole);
    box.addButton(qs(second), QMessageBox::RejectRole);
    box.setDefaultButton(yes);
    box.exec();
    // Escape or closing the box counts as the button with the reject role, so both answer false.
    return box.clickedButton() == yes;
}

void DesktopPeers::openURL(const std::string& url) {
    const QUrl address(qs(url), QUrl::StrictMode);
    // The scheme is compared in lower case, as QUrl stores it. An https address without a host is
    // refused too.
    if (!address.isValid() || address.scheme() != "https" || address.host().isEmpty()) {
        KQDebug::log("open: refused " + url);
        return;
    }
    QDesktopServices::openUrl(address);
}

std::vector<Path> DesktopPeers::chooseFiles(const std::string& message) {
    return localPaths(QFileDialog::getOpenFileNames(window_, qs(message), QString(),
                                                    QStringLiteral("N-RAW / R3D NE (*.NEV *.nev *.R3D *.r3d)")));
}

std::optional<Path> DesktopPeers::chooseFolder(const std::string& message) {
    // The dialog offers creating new folders.
    const QString chosen = QFileDialog::getExistingDirectory(window_, qs(message));
    if (chosen.isEmpty()) return std::nullopt;
    return localPath(chosen);
}

std::vector<Path> DesktopPeers::chooseLUTs(const std::string& message) {
    // The file system tells case apart; .cube files come in either case.
    return localPaths(
        QFileDialog::getOpenFileNames(window_, qs(message), QString(), QStringLiteral("LUT (*.cube *.CUBE)")));
}

} // namespace kq
