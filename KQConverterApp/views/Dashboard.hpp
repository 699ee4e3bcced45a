#pragma once
// What the running and the finished batch dashboards share: their column, the
// figure cells, the titled symbol and the texts of their figures.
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

// The big percentage.
QFont percentFont(const QFont& base);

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
// A row of figure cells, 28 apart, wrapping where the pane is narrow.
FlowLayout* figuresRow(QVBoxLayout* into);
QWidget* divider();
// The percentage with a note at the far end, both on one text baseline.
QHBoxLayout* headlineRow(QLabel* percent, QLabel* note);

// The whole percent (wholePercent) and "%", as the dashboards and the status bar show it.
std::string percentText(double fraction);
// The time of day alone, in the user's short time style.
std::string timeOfDay(Date date);
// Bytes per second over a duration, truncated to whole bytes, as "12.3 MB/s".
std::string perSecond(uint64_t bytes, double seconds);
double secondsBetween(Date from, Date to);

} // namespace kq
