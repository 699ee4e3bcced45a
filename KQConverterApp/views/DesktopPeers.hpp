#pragma once
// What the desktop does for the model: alerts and questions, file choosers,
// the user's attention, keeping the computer awake during a run, and opening
// the maker's pages in the browser.
#include "AppModel.hpp"

#include <QDBusUnixFileDescriptor>
#include <QPointer>
#include <QWidget>

namespace kq {

class DesktopPeers : public AppModel::Peers {
public:
    // Dialogs are modal over the window; the window may be set later.
    explicit DesktopPeers(QWidget* window = nullptr) : window_(window) {}
    void setWindow(QWidget* window) { window_ = window; }

    // Holds an idle inhibitor of the login manager while on. Without a system
    // bus or login manager the run simply goes on without one.
    void keepAwake(bool on) override;
    void requestAttention() override;
    void alert(const std::string& message, const std::string& info) override;
    bool ask(const std::string& message, const std::string& info, const std::string& first,
             const std::string& second) override;
    // https addresses only; anything else is logged and ignored.
    void openURL(const std::string& url) override;
    std::vector<Path> chooseFiles(const std::string& message) override;
    std::optional<Path> chooseFolder(const std::string& message) override;
    std::vector<Path> chooseLUTs(const std::string& message) override;

private:
    QPointer<QWidget> window_;
    QDBusUnixFileDescriptor inhibitor_;
};

} // namespace kq
