/*
 * Lays out the rewrap pane as one column: the direction with its exposure option, what is kept, a
 * grading note and the log. The direction and the option are written straight to the model, and
 * refresh() sets the controls from it again, at the start and whenever followModel calls back. The
 * controls thus hold no state of their own.
 */
#include "RewrapView.hpp"

#include "Brand.hpp"
#include "Follow.hpp"
#include "LogView.hpp"
#include "Looks.hpp"

#include "loc/L10n.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace kq {

RewrapView::RewrapView(AppModel& model, QWidget* parent) : PaneScroll(parent), model_(model) {
    setObjectName("RewrapView");
    auto* stack = new QVBoxLayout(content());
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(22);
    const QFont caption = styledFont(font(), TextStyle::caption);

    auto* block = addBlock(stack, directionHeading_ = new SectionLabel);
    direction_ = new SegmentedPicker;
    direction_->setObjectName("direction");
    direction_->setMinimumWidth(320);
    // The directions read the same in every language.
    direction_->setSegments({"NEV → R3D NE", "R3D NE → NEV"});
    // The target is the format on the right of the arrow, so segment 0 means R3D NE. refresh()
    // uses the same mapping the other way round.
    connect(direction_, &SegmentedPicker::picked, this,
            [this](int i) { model_.rewrapTarget.set(i == 0 ? RawFlavor::r3dne : RawFlavor::nraw); });
    block->addWidget(direction_, 0, Qt::AlignLeft);
    matchRed_ = new WrappingCheckBox;
    matchRed_->setObjectName("matchRed");
    matchRed_->setFont(caption);
    connect(matchRed_, &QCheckBox::clicked, this, [this](bool on) { model_.rewrapMatchRedExposure.set(on); });
    block->addWidget(matchRed_);
    forceRedNote_ = makeNote();
    forceRedNote_->setObjectName("forceRedNote");
    block->addWidget(forceRedNote_);

    block = addBlock(stack, preservedHeading_ = new SectionLabel);
    auto* row = new FlowLayout(nullptr, 18, 6);
    // The labels start without text; refresh() fills them by position.
    for (size_t i = 0; i < preserved_.size(); ++i) {
        preserved_[i] = new SymbolLabel(caption);
        preserved_[i]->setObjectName(QString("preserved%1").arg(i));
        row->addWidget(preserved_[i]);
    }
    block->addLayout(row);

    block = addBlock(stack, gradingHeading_ = new SectionLabel);
    gradingNote_ = makeNote();
    gradingNote_->setObjectName("gradingNote");
    block->addWidget(gradingNote_);

    stack->addWidget(new LogView(model_));
    // Takes up spare height below the log, so the blocks stay together at the top.
    stack->addStretch();

    // Comes after all controls are created, because refresh() uses them right away.
    followModel(this, model_, [this] { refresh(); });
    refresh();
}

void RewrapView::refresh() {
    const bool toR3D = model_.rewrapTarget() == RawFlavor::r3dne;
    directionHeading_->setHeading(qs(L("rewrap.section")));
    direction_->setSelected(toR3D ? 0 : 1);
    matchRed_->setText(qs(L("common.matchRed")));
    // Disabled, the choice stays as it was for the next R3D NE rewrap.
    matchRed_->setChecked(model_.rewrapMatchRedExposure());
    matchRed_->setEnabled(toR3D);
    forceRedNote_->setText(qs(L("raw.forceRedAuto")));
    // The note is hidden for NEV targets, while the checkbox above stays visible and is only
    // disabled.
    forceRedNote_->setVisible(toR3D);
    preservedHeading_->setHeading(qs(L("rewrap.preserved")));
    const std::array<std::string, 4> kept{L("rewrap.timecode"), L("rewrap.lens"), L("rewrap.audio"),
                                          L("rewrap.previews")};
    // Label i takes text i, so preserved_ and kept must have the same length and be extended
    // together.
    for (size_t i = 0; i < preserved_.size(); ++i) preserved_[i]->set(Symbol::checkmark, qs(kept[i]), textColour(this));
    gradingHeading_->setHeading(qs(L("rewrap.resolveTest")));
    gradingNote_->setText(qs(L("rewrap.resolveNote")));
}

} // namespace kq
