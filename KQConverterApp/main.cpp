// The windowed application's entry point.
#include "KQConverterApp.hpp"

#include "loc/AppInfo.hpp"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int termPipe[2] = {-1, -1};

// Only a write is safe in a signal handler; the event loop does the rest.
void onTerm(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(termPipe[0], &byte, 1);
}

} // namespace

int main(int argc, char** argv) {
    kq::AppInfo::setDeliverable(kq::AppInfo::Deliverable::application);
    // Installed first, so a SIGTERM during start-up still ends in an orderly quit.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, termPipe) == 0) {
        struct sigaction action = {};
        action.sa_handler = onTerm;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(kq::AppInfo::name.data(), qsizetype(kq::AppInfo::name.size())));
    // The installed desktop entry: its icon and name stand for the window.
    QGuiApplication::setDesktopFileName(QStringLiteral("tavo-raw"));

    // SIGTERM quits as the application does: the session is saved, running
    // jobs are stopped and their threads joined before the process ends.
    QSocketNotifier term(termPipe[1], QSocketNotifier::Read);
    QObject::connect(&term, &QSocketNotifier::activated, &app, [] {
        char byte;
        [[maybe_unused]] auto got = ::read(termPipe[1], &byte, 1);
        QApplication::quit();
    });

    kq::KQConverterApp application;
    application.window().showAtOpeningSize();
    return app.exec();
}
