#include "LogView.hpp"

#include "Brand.hpp"
#include "Dashboard.hpp"
#include "Follow.hpp"

#include "loc/L10n.hpp"

#include <QFontDatabase>
#include <QLabel>
#include <QVBoxLayout>

namespace kq {

LogView::LogView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* lines = new QVBoxLayout(this);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    heading_ = new SectionLabel({}, this);
    heading_->setObjectName("logHeading");
    lines->addWidget(heading_);
    QFont mono = styledFont(font(), TextStyle::caption);
    mono.setFamilies(QFontDatabase::systemFont(QFontDatabase::FixedFont).families());
    mono.setStyleHint(QFont::Monospace);
    mono.setFixedPitch(true);
    for (size_t i = 0; i < shownLines; ++i) {
        auto* line = new QLabel(this);
        line->setObjectName("logLine");
        line->setFont(mono);
        line->setTextFormat(Qt::PlainText);
        line->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        lines->addWidget(line);
        lines_.push_back(line);
    }
    followModel(this, model_, [this] { refresh(); });
    refresh();
}

void LogView::refresh() {
    const auto& log = model_.log();
    setVisible(!log.empty());
    heading_->setHeading(QString::fromStdString(L("log.title")));
    // The newest lines, oldest of them first; a label keeps its text (and what the
    // user selected in it) while its line stays the same.
    const size_t first = log.size() > shownLines ? log.size() - shownLines : 0;
    for (size_t i = 0; i < shownLines; ++i) {
        const bool used = first + i < log.size();
        lines_[i]->setVisible(used);
        lines_[i]->setText(used ? QString::fromStdString(log[first + i]) : QString());
    }
}

} // namespace kq
