#pragma once
// The running batch in large type: percentage, tiles, time left and finish
// time, elapsed time and speed, and the clip being converted. Shown in place of
// the viewer picture while a batch runs.
#include "AppModel.hpp"

#include <QWidget>

class QLabel;
class QProgressBar;

namespace kq {

class AzulejoBar;
class ElidedLabel;
class StatCell;
class SymbolLabel;

class ConvertDashboard : public QWidget {
    Q_OBJECT

public:
    // The clock figures move on at this interval even when the model is quiet.
    static constexpr std::chrono::milliseconds tick{1000};

    explicit ConvertDashboard(AppModel& model, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    void refresh();

    AppModel& model_;
    Timer* ticker_;
    SymbolLabel* title_;
    QLabel* percent_;
    QLabel* clips_;
    AzulejoBar* bar_;
    StatCell* left_;
    StatCell* finish_;
    StatCell* elapsed_;
    StatCell* speed_;
    QWidget* current_;
    QLabel* nowCaption_;
    ElidedLabel* clipName_;
    QWidget* stepRow_;
    QLabel* stepLabel_;
    QLabel* stepPercent_;
    QProgressBar* currentBar_;
    ElidedLabel* note_;
    QLabel* footnote_;
};

} // namespace kq
