/*
 * Draws one clip of the queue as a line of columns (clip, arrow, result, status, remove button)
 * with a line for each of its steps below. The constructors build the widgets without any clip
 * data; setRow() fills them and can be called again and again on the same row, adding or deleting
 * StepRow lines to match the item and passing each its step through setStep(). Nothing is kept of
 * the item itself, so a change shows only after another setRow(). The caller reads the size hint
 * straight afterwards, which is why setRow() ends by activating the layouts from the inside out.
 */
#include "QueueRow.hpp"

#include "Controls.hpp"
#include "Icons.hpp"
#include "Looks.hpp"

#include "loc/L10n.hpp"
#include "raw/Estimator.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kq {

namespace {

// An elided label shortens its text in the middle, so the beginning and the ending of a long file
// name both stay readable.
QLabel* label(QWidget* parent, const char* name, const QFont& font, bool elided = false) {
    QLabel* l = elided ? new ElidedLabel(Qt::ElideMiddle, parent) : new QLabel(parent);
    // Columns share the width by their stretch; an elided label only gives way.
    if (elided) l->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    l->setObjectName(name);
    l->setFont(font);
    return l;
}

QProgressBar* bar(QWidget* parent, const char* name, int width) {
    auto* b = new QProgressBar(parent);
    b->setObjectName(name);
    // The range matches permille(); the two have to be changed together.
    b->setRange(0, 1000);
    b->setTextVisible(false);
    b->setFixedSize(width, 6);
    return b;
}

// Turns a fraction into a bar value: 0.5 gives 500. Values outside 0 to 1 are held at the ends, so
// 1.7 gives 1000 and -0.2 gives 0.
int permille(double fraction) { return int(std::clamp(fraction, 0.0, 1.0) * 1000); }

} // namespace

// With the width policy Ignored, the layout disregards how wide the content would like to be and
// divides by stretch alone. Columns of stretch 1 thus have the same width in each row, whatever
// the length of the names, and the footer of the queue pane uses the same columns to stay in line.
QWidget* QueueRow::flexibleColumn(QWidget* parent) {
    auto* column = new QWidget(parent);
    column->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return column;
}

namespace {

} // namespace

StepRow::StepRow(QWidget* parent) : QWidget(parent) {
    setObjectName("stepRow");
    auto* line = new QHBoxLayout(this);
    // The right margin equals the remove column, so the trailing text ends at the right edge of
    // the status column in the line above.
    line->setContentsMargins(18, 0, QueueRow::removeWidth, 0);
    line->setSpacing(8);
    symbol_ = label(this, "stepSymbol", font());
    symbol_->setFixedWidth(14);
    symbol_->setAlignment(Qt::AlignCenter);
    name_ = label(this, "stepName", styledFont(font(), TextStyle::caption, QFont::Bold));
    // Fixed widths for symbol, name and trailing text keep the step lines of a clip aligned with
    // each other; only the detail stretches.
    name_->setFixedWidth(60);
    detail_ = label(this, "stepDetail", styledFont(font(), TextStyle::caption), true);
    useSecondaryColour(detail_);
    trailing_ = label(this, "stepTrailing", styledFont(font(), TextStyle::caption2), true);
    trailing_->setFixedWidth(190);
    trailing_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(symbol_);
    line->addWidget(name_);
    line->addWidget(detail_, 1);
    line->addWidget(trailing_);
}

// Each state sets symbol, trailing text and colour together, because the line is reused: one left
// out would still show the value of the step drawn before. A running step shows its percentage, a
// finished or failed one its note.
void StepRow::setStep(const AutoStep& step) {
    name_->setText(qs(step.name));
    detail_->setText(qs("→ " + step.detail));
    const QColor secondary = secondaryColour(this);
    switch (step.state) {
    case AutoStep::State::waiting:
        setSymbol(symbol_, Symbol::circle, secondary);
        trailing_->setText(qs(L("wf.stepWaiting")));
        setTextColour(trailing_, secondary);
        break;
    case AutoStep::State::running:
        setSymbol(symbol_, Symbol::circlepath, secondary);
        trailing_->setText(QString::number(wholePercent(step.progress)) + "%");
        setTextColour(trailing_, textColour(this));
        break;
    case AutoStep::State::done:
        setSymbol(symbol_, Symbol::checkmarkCircle, systemGreen);
        trailing_->setText(qs(step.note));
        setTextColour(trailing_, systemGreen);
        break;
    case AutoStep::State::failed:
        setSymbol(symbol_, Symbol::xmarkOctagon, systemRed);
        trailing_->setText(qs(step.note));
        setTextColour(trailing_, systemRed);
        break;
    }
}

QueueRow::QueueRow(QWidget* parent) : QWidget(parent) {
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 3, 0, 3);
    rows->setSpacing(4);

    auto* main = new QHBoxLayout;
    main->setSpacing(0);
    rows->addLayout(main);

    // The clip: name, container badge and watch profile, then its facts.
    QWidget* clipColumn = flexibleColumn(this);
    auto* clip = new QVBoxLayout(clipColumn);
    clip->setContentsMargins(0, 0, 0, 0);
    clip->setSpacing(2);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    name_ = label(this, "clipName", pointFont(font(), 12, QFont::DemiBold), true);
    badge_ = label(this, "badge", styledFont(font(), TextStyle::caption2, QFont::Bold));
    profileSymbol_ = label(this, "autoProfileSymbol", font());
    setSymbol(profileSymbol_, Symbol::eye, secondaryColour(this), 12);
    profile_ = label(this, "autoProfile", styledFont(font(), TextStyle::caption2), true);
    profile_->setMaximumWidth(120);  // the clip's name keeps the room
    useSecondaryColour(profile_);
    // The name takes the free room of the title line, while the badge and the profile keep to the
    // width they need.
    title->addWidget(name_, 1);
    title->addWidget(badge_);
    title->addSpacing(2);
    title->addWidget(profileSymbol_);
    title->addWidget(profile_);
    facts_ = label(this, "clipFacts", styledFont(font(), TextStyle::caption), true);
    useSecondaryColour(facts_);
    clip->addLayout(title);
    clip->addWidget(facts_);
    main->addWidget(clipColumn, 1);

    auto* arrow = label(this, "arrow", font());
    setSymbol(arrow, Symbol::arrowRight, secondaryColour(this));
    arrow->setFixedWidth(arrowWidth);
    arrow->setAlignment(Qt::AlignCenter);
    main->addWidget(arrow);

    QWidget* afterColumn = flexibleColumn(this);
    auto* after = new QVBoxLayout(afterColumn);
    after->setContentsMargins(0, 0, 0, 0);
    after->setSpacing(2);
    after_ = label(this, "after", pointFont(font(), 12), true);
    afterBytes_ = label(this, "afterBytes", styledFont(font(), TextStyle::caption));
    useSecondaryColour(afterBytes_);
    after->addWidget(after_);
    after->addWidget(afterBytes_);
    main->addWidget(afterColumn, 1);

    // Kept as a member because setRow() has to activate this box's layout itself.
    statusBox_ = new QWidget(this);
    QWidget* statusBox = statusBox_;
    statusBox->setFixedWidth(statusWidth);
    auto* status = new QVBoxLayout(statusBox);
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(3);
    progress_ = bar(statusBox, "progress", 150);
    stepsLine_ = new QWidget(statusBox);
    stepsLine_->setObjectName("stepsLine");
    auto* stepsLine = new QHBoxLayout(stepsLine_);
    stepsLine->setContentsMargins(0, 0, 0, 0);
    stepsLine->setSpacing(6);
    stepsProgress_ = bar(stepsLine_, "stepsProgress", 110);
    // The bar for all steps is drawn in the secondary colour, which sets it apart from the
    // progress bar above it.
    QPalette quiet = stepsProgress_->palette();
    quiet.setColor(QPalette::Highlight, secondaryColour(stepsProgress_));
    stepsProgress_->setPalette(quiet);
    stepsPercent_ = label(stepsLine_, "stepsPercent", styledFont(font(), TextStyle::caption2));
    useSecondaryColour(stepsPercent_);
    stepsLine->addWidget(stepsProgress_);
    stepsLine->addWidget(stepsPercent_, 1);
    status_ = label(statusBox, "status", styledFont(font(), TextStyle::caption2), true);
    eta_ = label(statusBox, "eta", styledFont(font(), TextStyle::caption2));
    useSecondaryColour(eta_);
    status->addWidget(progress_);
    status->addWidget(stepsLine_);
    status->addWidget(status_);
    status->addWidget(eta_);
    main->addWidget(statusBox);

    remove_ = new QToolButton(this);
    remove_->setObjectName("removeButton");
    remove_->setAutoRaise(true);
    remove_->setIconSize(QSize(15, 15));
    remove_->setFixedWidth(removeWidth);
    // The callback is looked up at the time of the click, so it can be set after construction; a
    // row without one ignores the click.
    connect(remove_, &QToolButton::clicked, this, [this] {
        if (onRemove) onRemove();
    });
    main->addWidget(remove_);

    stepsLayout_ = new QVBoxLayout;
    stepsLayout_->setSpacing(4);
    rows->addLayout(stepsLayout_);
}

// Writes every part of the row, also those that are hidden, so nothing of an earlier state is left
// over when the row is filled again. The result text and size are worked out by the caller, which
// also decides whether the clip may be removed.
void QueueRow::setRow(const QueueItem& item, const std::string& after, uint64_t afterBytes, bool canRemove) {
    ensurePolished();  // its size hint, which the list reads next, in the style it is drawn in
    const ClipInfo& clip = item.clip;
    name_->setText(qs(clip.url.filename().string()));
    const bool r3d = clip.flavor == RawFlavor::r3dne;
    badge_->setText(r3d ? "R3D NE" : "N-RAW");
    badge_->setStyleSheet(r3d ? "background: rgba(255, 59, 48, 64); border-radius: 4px; padding: 1px 5px;"
                              : "background: rgba(255, 204, 0, 64); border-radius: 4px; padding: 1px 5px;");
    profileSymbol_->setVisible(item.isAuto());
    profile_->setVisible(item.isAuto());
    profile_->setText(qs(item.autoProfile));
    // The rate is rounded to a whole number for display: 23.976 is shown as 24p.
    const std::string rate = formatText("%.0fp", std::initializer_list<FormatArg>{clip.fps});
    facts_->setText(qs(clip.resolutionLabel() + " · " + rate + " · " + Estimator::format(clip.seconds) + " · " +
                      Estimator::format(clip.fileSize) + " · " + clip.quality.label()));

    after_->setText(qs(after));
    afterBytes_->setText(qs("~" + Estimator::format(afterBytes)));

    // The bar shows only strictly between 0 and 1, so a clip that has not begun or has reached the
    // end has none.
    progress_->setVisible(item.progress > 0 && item.progress < 1);
    progress_->setValue(permille(item.progress));
    const double overall = item.stepsProgress();
    // The total bar needs at least two steps, some progress and a clip that is not done. With two
    // steps and an overall value of 0.25 it appears and stands at 250 of 1000.
    stepsLine_->setVisible(item.steps.size() >= 2 && item.state != QueueItem::State::done && overall > 0);
    stepsProgress_->setValue(permille(overall));
    stepsPercent_->setText(qs(L("queue.clipTotal", {wholePercent(overall)})));

    const std::string error = L("common.error");
    status_->setText(qs(item.status.empty() ? L("queue.ready") : item.status));
    // The colour is chosen from the beginning of the text: the localized error word gives red, a
    // check mark green, anything else the secondary colour. An empty error word must be ruled out,
    // since every text begins with the empty string. Status texts therefore have to keep these
    // beginnings.
    if (item.status.rfind(error, 0) == 0 && !error.empty()) setTextColour(status_, systemRed);
    else if (item.status.rfind("✓", 0) == 0) setTextColour(status_, systemGreen);
    else setTextColour(status_, secondaryColour(status_));
    eta_->setVisible(!item.eta.empty());
    eta_->setText(qs(item.eta));

    remove_->setEnabled(canRemove);
    remove_->setToolTip(qs(L("queue.removeOne")));
    QColor face = secondaryColour(this);
    // A clip that cannot be removed keeps its button in place at 30 percent opacity, so the
    // columns do not move.
    if (!canRemove) face.setAlphaF(0.3f);
    setTextColour(remove_, face);
    // The same face when disabled: the faded colour says it.
    QIcon icon;
    for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled})
        icon.addPixmap(symbolPixmap(Symbol::minusCircle, face, 15), mode);
    remove_->setIcon(icon);

    // Step lines follow the item's steps by position.
    while (steps_.size() > item.steps.size()) {
        // Deleting the widget also takes it out of the layout; the pointer is dropped right after,
        // so steps_ holds live lines only. Going from three steps to two deletes the last line and
        // refills the other two.
        delete steps_.back();
        steps_.pop_back();
    }
    while (steps_.size() < item.steps.size()) {
        steps_.push_back(new StepRow(this));
        stepsLayout_->addWidget(steps_.back());
        steps_.back()->show();  // counted by the layout now, not on the next turn
    }
    // Both loops above have made the two lengths equal, so the index is valid in each.
    for (size_t i = 0; i < item.steps.size(); ++i) steps_[i]->setStep(item.steps[i]);

    // The list sizes the row from its size hint at once: bring the nested
    // layouts up to date, innermost first.
    stepsLine_->layout()->activate();
    statusBox_->layout()->activate();
    for (StepRow* step : steps_) step->layout()->activate();
    // Comes last because the row's own hint is made up from those of the parts above.
    layout()->activate();
}

} // namespace kq
