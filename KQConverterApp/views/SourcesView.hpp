#pragma once
// The sources pane: adding clips (button and drops anywhere on the scrolling
// area), the output folder of added clips, the watch folders and camera cards
// with their master switch, and, pinned at the bottom, the output naming style.
#include "AppModel.hpp"

#include <QWidget>

#include <map>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kq {

class ElidedLabel;
class SectionLabel;
class WatchFolderRow;

class SourcesView : public QWidget {
    Q_OBJECT

public:
    explicit SourcesView(AppModel& model, QWidget* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* clipsSection();
    QWidget* watchSection();
    QWidget* outputNames();
    void refresh();
    void refreshWatch();
    void fitAddButtons();

    AppModel& model_;
    bool showEvents_ = false;
    QScrollArea* scroll_;
    SectionLabel* sourcesTitle_;
    QPushButton* addClips_;
    QPushButton* addClipFolder_;
    QLabel* dropHint_;
    QLabel* outputCaption_;
    ElidedLabel* outputPath_;
    QPushButton* outputButton_;
    SectionLabel* watchTitle_;
    QCheckBox* master_;
    QVBoxLayout* rowsLayout_;
    std::vector<WatchFolderRow*> rows_;
    QPushButton* addFolder_;
    QPushButton* addCards_;
    QPushButton* forget_;
    QCheckBox* autoStart_;
    QLabel* autoStartNote_;
    QLabel* note2_;
    QFrame* dot_;
    ElidedLabel* watchStatus_;
    QPushButton* showLog_;
    QWidget* events_;
    QVBoxLayout* eventsLayout_;
    QWidget* names_;
    SectionLabel* namesTitle_;
    QComboBox* nameStyle_;
    QLabel* namesNote_;
};

} // namespace kq
