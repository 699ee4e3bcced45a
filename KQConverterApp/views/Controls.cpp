#include "Controls.hpp"

#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace kq {

SegmentedPicker::SegmentedPicker(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
}

void SegmentedPicker::setSegments(const QStringList& labels) {
    if (size_t(labels.size()) != buttons_.size()) {
        for (QAbstractButton* button : buttons_) delete button;
        buttons_.clear();
        for (int i = 0; i < labels.size(); ++i) {
            auto* button = new QToolButton(this);
            button->setCheckable(true);
            button->setToolButtonStyle(Qt::ToolButtonTextOnly);
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            button->setObjectName(QStringLiteral("segment%1").arg(i));
            connect(button, &QToolButton::clicked, this, [this, i] {
                setSelected(i);
                emit picked(i);
            });
            layout()->addWidget(button);
            buttons_.push_back(button);
        }
    }
    for (size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setText(labels[qsizetype(i)]);
}

void SegmentedPicker::setSelected(std::optional<int> index) {
    for (size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setChecked(index && size_t(*index) == i);
}

std::optional<int> SegmentedPicker::selected() const {
    for (size_t i = 0; i < buttons_.size(); ++i)
        if (buttons_[i]->isChecked()) return int(i);
    return std::nullopt;
}

QFont captionFont(const QFont& body) {
    QFont caption = body;
    caption.setPointSizeF(body.pointSizeF() * 0.85);
    return caption;
}

void makeSecondary(QWidget* widget) { widget->setForegroundRole(QPalette::PlaceholderText); }

QLabel* makeNote(QWidget* parent) {
    auto* note = new QLabel(parent);
    note->setFont(captionFont(note->font()));
    note->setWordWrap(true);
    makeSecondary(note);
    return note;
}

PaneScroll::PaneScroll(QWidget* parent) : QScrollArea(parent), content_(new QWidget) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidget(content_);
}

QVBoxLayout* addBlock(QVBoxLayout* column, QWidget* heading, int spacing) {
    auto* block = new QVBoxLayout;
    block->setSpacing(spacing);
    block->addWidget(heading);
    column->addLayout(block);
    return block;
}

} // namespace kq
