#pragma once
// The card that edits one watch entry: its switch and source, and for each
// automatic step (backup copy, RAW, H.265 proxy) a switch and, while on, its
// profile and destination. Every edit is stored at once by the watch service.
#include "AppModel.hpp"

#include <QFrame>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace kq {

class ElidedLabel;

class WatchFolderRow : public QFrame {
    Q_OBJECT

public:
    // Edits the entry of model.watch.folders() with that id; the owner calls
    // refresh() when the entry or the profiles change.
    WatchFolderRow(AppModel& model, std::string folderID, QWidget* parent = nullptr);
    const std::string& folderID() const { return id_; }
    void refresh();

    // "Original · 100 Mb/s · Rec.709 + look"
    static std::string summary(const H265Settings& settings);

private:
    struct DestRow {
        QWidget* row;
        ElidedLabel* path;
        QPushButton* reset;
    };
    DestRow destRow(const QString& name, std::function<void(WatchFolder&, std::optional<std::string>)> store);
    void showDest(const DestRow& row, const std::optional<std::string>& path, const std::optional<std::string>& fallback);
    const WatchFolder* folder() const;
    void edit(const std::function<void(WatchFolder&)>& change);

    AppModel& model_;
    std::string id_;
    QCheckBox* enabled_;
    QLabel* symbol_;
    ElidedLabel* title_;
    QCheckBox* subfolders_;
    QCheckBox* backup_;
    DestRow backupDest_;
    QCheckBox* raw_;
    QComboBox* profile_;
    DestRow rawDest_;
    QCheckBox* proxy_;
    QComboBox* proxyProfile_;
    DestRow proxyDest_;
    QCheckBox* dateFolders_;
};

} // namespace kq
