/*
 * Shows the tail of the model's log in a read-only text box that grows with its content instead of
 * scrolling. On a model change LogView cuts the log to its newest entries and hands them to
 * LogText. LogText replaces its text only if the lines differ, then has the layout measure it
 * again for the current width.
 */
#include "LogView.hpp"

#include "Brand.hpp"
#include "Follow.hpp"
#include "Looks.hpp"

#include "loc/L10n.hpp"

#include <QFontDatabase>
#include <QTextDocument>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace kq {

LogText::LogText(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    document()->setDocumentMargin(0);
    // The pane's own background shows through.
    viewport()->setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void LogText::setLines(const QStringList& lines) {
    if (lines == this->lines()) return;  // what the user selected stays selected
    setPlainText(lines.join('\n'));
    updateGeometry();
}

// Splitting an empty text would give one empty string, so it is turned into an empty list, which
// setLines can compare with an empty input.
QStringList LogText::lines() const {
    const QString text = toPlainText();
    return text.isEmpty() ? QStringList() : text.split('\n');
}

// Measures a copy, because setting a width on the live document would lay out the visible text
// again. The height is rounded up, 37.2 to 38, so the last line is not cut.
int LogText::heightForWidth(int width) const {
    const std::unique_ptr<QTextDocument> laid(document()->clone());
    laid->setDefaultFont(font());
    laid->setTextWidth(width);
    return int(std::ceil(laid->size().height()));
}

QSize LogText::sizeHint() const { return {fontMetrics().averageCharWidth() * 40, heightForWidth(width())}; }

QSize LogText::minimumSizeHint() const { return {fontMetrics().averageCharWidth() * 10, fontMetrics().height()}; }

void LogText::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    updateGeometry();  // a new width, a new height
}

LogView::LogView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* lines = new QVBoxLayout(this);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    heading_ = new SectionLabel({}, this);
    heading_->setObjectName("logHeading");
    lines->addWidget(heading_);
    text_ = new LogText(this);
    text_->setObjectName("logText");
    QFont mono = styledFont(font(), TextStyle::caption);
    // Only the families come from the system's fixed-width font; the size stays that of the
    // caption style.
    mono.setFamilies(QFontDatabase::systemFont(QFontDatabase::FixedFont).families());
    mono.setStyleHint(QFont::Monospace);
    mono.setFixedPitch(true);
    text_->setFont(mono);
    lines->addWidget(text_);
    followModel(this, model_, [this] { refresh(); });
    refresh();
}

// With 15 entries and 12 shown, first is 3 and entries 3 to 14 appear. A shorter log starts at 0,
// since the unsigned subtraction would wrap round.
void LogView::refresh() {
    const auto& log = model_.log();
    setVisible(!log.empty());
    heading_->setHeading(qs(L("log.title")));
    // The newest lines, oldest of them first.
    const size_t first = log.size() > shownLines ? log.size() - shownLines : 0;
    QStringList shown;
    for (size_t i = first; i < log.size(); ++i) shown << qs(log[i]);
    text_->setLines(shown);
}

} // namespace kq
