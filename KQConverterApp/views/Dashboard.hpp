#pragma once
// What the running and the finished batch dashboards share: their column, its
// head and footnote, the figure cells and the texts of their figures.
#include "AppModel.hpp"
#include "Controls.hpp"
#include "Looks.hpp"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QWidget>

#include <cstdint>
#include <string>

class QHBoxLayout;
class QVBoxLayout;

namespace kq {

class AzulejoBar;

// One figure: a small caption above its value.
class StatCell : public QWidget {
    Q_OBJECT

public:
    explicit StatCell(const QString& objectName, QWidget* parent = nullptr);
    void set(const std::string& caption, const std::string& value);
    QString caption() const { return caption_->text(); }
    QString value() const { return value_->text(); }

private:
    QLabel* caption_;
    QLabel* value_;
};

// Lays out the view as the dashboards' column: at most 640 wide, centred, 28
// of margin and 22 between its parts. Returns the column.
QVBoxLayout* dashboardColumn(QWidget* view);

// The head of a dashboard's column: its titled symbol, then a block of the big
// percentage with a note at its far end (both on one text baseline), the tiles
// and a row of figure cells, 28 apart, wrapping where the pane is narrow.
struct DashboardHead {
    SymbolLabel* title;
    QLabel* percent;
    QLabel* note;
    AzulejoBar* tiles;
    QVBoxLayout* block;
    FlowLayout* figures;
};
DashboardHead addDashboardHead(QVBoxLayout* column, const QString& noteName);
// The footnote at the foot of the column, in the faintest colour.
QLabel* addFootnote(QVBoxLayout* column);

// The whole percent (wholePercent) and "%", as the dashboards and the status bar show it.
std::string percentText(double fraction);
// The time of day alone, in the user's short time style.
std::string timeOfDay(Date date);
// Bytes per second over a duration, truncated to whole bytes, as "12.3 MB/s".
std::string perSecond(uint64_t bytes, double seconds);
double secondsBetween(Date from, Date to);

} // namespace kq
