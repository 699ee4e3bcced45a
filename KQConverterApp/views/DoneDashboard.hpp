#pragma once
// The finished batch in large type: duration, volume, speed, output sizes and
// savings, with buttons to clear the queue or return to the viewer. Shown in
// place of the viewer picture while the model holds a batch summary.
#include "AppModel.hpp"

#include <QWidget>

class QLabel;
class QPushButton;

namespace kq {

class AzulejoBar;
class StatCell;
class SymbolLabel;

class DoneDashboard : public QWidget {
    Q_OBJECT

public:
    // Shows the given summary; the viewer pane builds a new dashboard for a new one.
    DoneDashboard(AppModel& model, const AppModel::BatchSummary& summary, QWidget* parent = nullptr);

    // The RAW output's reduction against the sources in whole percent (halves
    // away from zero); 0 without sources.
    static int reduction(uint64_t rawBytes, uint64_t sourceBytes);

private:
    void refresh();

    AppModel& model_;
    const AppModel::BatchSummary s_;
    const double took_;
    SymbolLabel* title_;
    QLabel* converted_;
    StatCell* tookCell_;
    StatCell* finishedAt_;
    StatCell* processed_;
    StatCell* speed_;
    QWidget* sizes_;
    StatCell* raw_;
    StatCell* proxies_;
    StatCell* saved_;
    SymbolLabel* errors_;
    QPushButton* clear_;
    QPushButton* showViewer_;
    QLabel* footnote_;
};

} // namespace kq
