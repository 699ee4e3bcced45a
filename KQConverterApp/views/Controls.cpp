/*
 * Builds the shared widgets and layouts of the panes and gives most of them sizes and painting of
 * their own, so that long texts wrap or shorten instead of forcing a pane wider. The two layouts
 * run one arrange() for measuring and for placing, which keeps the height they report equal to the
 * height they use. The labels, check box and pop-up follow the same idea: their size hints and
 * paint code rest on the same font and style metrics. Picker and stepper hold their own state and
 * signal only what the user does, while values set from code stay silent. The wheel filter works
 * for the whole application, so it needs the application object to exist before it is installed.
 */
#include "Controls.hpp"

#include "Looks.hpp"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QFrame>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kq {

SegmentedPicker::SegmentedPicker(QWidget* parent) : QWidget(parent) {
    // As wide as its segments' texts need, and at least its minimum width.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Later code adds the buttons through layout(), so this row must be in place before the first
    // setSegments call.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The chosen segment filled in the accent colour, the others plain: which
    // one is chosen shows at a glance.
    setStyleSheet(QStringLiteral(
        "QToolButton { border: 1px solid palette(mid); border-left: none; background: palette(button);"
        " padding: 3px 8px; }"
        "QToolButton[edge=\"first\"], QToolButton[edge=\"only\"] { border-left: 1px solid palette(mid);"
        " border-top-left-radius: 5px; border-bottom-left-radius: 5px; }"
        "QToolButton[edge=\"last\"], QToolButton[edge=\"only\"] { border-top-right-radius: 5px;"
        " border-bottom-right-radius: 5px; }"
        "QToolButton:hover:!checked { background: palette(light); }"
        "QToolButton:checked { background: palette(highlight); color: palette(highlighted-text);"
        " border-color: palette(highlight); }"
        "QToolButton:disabled { color: palette(mid); }"
        "QToolButton:checked:disabled { background: palette(mid); color: palette(button); border-color: palette(mid); }"));
}

// Rebuilds the buttons only when the number of labels differs. New buttons start unchecked, so
// after a change of count the selection is gone until setSelected is called again; with an equal
// count it survives.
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
            const char* edge = labels.size() == 1 ? "only" : i == 0 ? "first" : i + 1 == labels.size() ? "last" : "middle";
            // The style sheet selects on this property to draw the outer borders and round the
            // outer corners. Three labels give first, middle, last; a single one gives only, which
            // rounds both ends.
            button->setProperty("edge", edge);
            // A click on a checkable button toggles it, so clicking the chosen segment would
            // uncheck it. Selecting it again here undoes that and clears the others before
            // listeners hear of the pick. The signal is also sent when the segment was already
            // chosen.
            connect(button, &QToolButton::clicked, this, [this, i] {
                setSelected(i);
                emit picked(i);
            });
            layout()->addWidget(button);
            buttons_.push_back(button);
        }
    }
    // The counts are equal by now, whether the buttons were kept or rebuilt, so each button has a
    // label at its index.
    for (size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setText(labels[qsizetype(i)]);
}

// An index outside the row, negative ones included, matches no button and clears the selection
// just as an empty one does. No picked signal results, since only clicks are connected to it.
void SegmentedPicker::setSelected(std::optional<int> index) {
    for (size_t i = 0; i < buttons_.size(); ++i) buttons_[i]->setChecked(index && size_t(*index) == i);
}

std::optional<int> SegmentedPicker::selected() const {
    for (size_t i = 0; i < buttons_.size(); ++i)
        if (buttons_[i]->isChecked()) return int(i);
    return std::nullopt;
}

// Letters are claimed in list order and compared in lower case. "File", "Find", "Format" become
// "&File", "F&ind", "F&ormat": the first takes f, so the others move on to their second letters.
QStringList withMnemonics(const QStringList& texts) {
    QStringList marked;
    QString taken;
    for (QString text : texts) {
        // A literal ampersand must be doubled before the marker goes in, or Qt would read it as a
        // mnemonic itself.
        text.replace('&', QStringLiteral("&&"));
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text[i].toLower();
            if (!c.isLetterOrNumber() || taken.contains(c)) continue;
            taken += c;
            // The loop has to end after the insertion, because the text has shifted by one and the
            // same letter now stands at i + 1.
            text.insert(i, '&');
            break;
        }
        marked << text;
    }
    return marked;
}

QLabel* makeNote(QWidget* parent) {
    auto* note = new QLabel(parent);
    note->setFont(styledFont(note->font(), TextStyle::caption));
    note->setWordWrap(true);
    useSecondaryColour(note);
    return note;
}

// The content widget starts without a parent; setWidget hands it to the scroll area, which then
// owns it.
PaneScroll::PaneScroll(QWidget* parent) : QScrollArea(parent), content_(new QWidget) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A bar that came and went with the content's height would change the viewport's width, and
    // with it the wrapping of the texts inside.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setWidget(content_);
}

// A layout item made for a widget does not own that widget, so this frees the items and leaves the
// widgets to their parents.
ListLayout::~ListLayout() {
    for (QLayoutItem* item : items_) delete item;
}

// Qt walks a layout by raising the index until it gets null, so an index past the end is a normal
// call here.
QLayoutItem* ListLayout::itemAt(int index) const {
    return index >= 0 && size_t(index) < items_.size() ? items_[size_t(index)] : nullptr;
}

// Ownership passes to the caller: the item leaves the list without being deleted, and later items
// move down by one index.
QLayoutItem* ListLayout::takeAt(int index) {
    if (index < 0 || size_t(index) >= items_.size()) return nullptr;
    QLayoutItem* item = items_[size_t(index)];
    items_.erase(items_.begin() + index);
    return item;
}

FlowLayout::FlowLayout(QWidget* parent, int spacing, int rowSpacing)
    : ListLayout(parent), spacing_(spacing), rowSpacing_(rowSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

// Marks a position instead of adding an item: whatever is added from now on has an index at or
// above trailing_. A second call moves the mark to the current end.
void FlowLayout::addStretch() { trailing_ = items_.size(); }

QLayoutItem* FlowLayout::takeAt(int index) {
    QLayoutItem* item = ListLayout::takeAt(index);
    // Removing an item before the mark shifts the trailing ones down, so the mark follows: with
    // the mark at 3, taking item 1 makes it 2. SIZE_MAX means no mark was set and must stay as it
    // is.
    if (item && size_t(index) < trailing_ && trailing_ != SIZE_MAX) --trailing_;
    return item;
}

// A dry run of the placement with no height given; arrange() takes only the width and the top edge
// from the rectangle.
int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

// Every item may end up on a row of its own, so the width needed is that of the widest minimum,
// not the sum.
QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : items_)
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

// Describes the unwrapped case, all visible items on one row. The gap is counted from the second
// visible item on, so hidden ones leave no space behind.
QSize FlowLayout::sizeHint() const {
    int width = 0;
    int height = 0;
    int shown = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        width += item->sizeHint().width() + (shown++ ? spacing_ : 0);
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

// Works in two passes: the first assigns items to rows and finds each row's height, the second
// sets positions. The second needs the finished height to centre lower items in their row.
int FlowLayout::arrange(const QRect& rect, bool place) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    struct Row {
        std::vector<size_t> items;
        int width = 0;
        int height = 0;
    };
    std::vector<Row> rows(1);
    // The natural width, cut to the available width but never below the item's minimum; an item
    // whose minimum is wider than the area therefore sticks out.
    auto widthOf = [&](const QLayoutItem* item) {
        return std::max(item->minimumSize().width(), std::min(item->sizeHint().width(), area.width()));
    };
    for (size_t i = 0; i < items_.size(); ++i) {
        const QLayoutItem* item = items_[i];
        if (item->isEmpty()) continue;
        const int w = widthOf(item);
        Row* row = &rows.back();
        // The test for a non-empty row lets an item that is too wide stand alone instead of
        // opening empty rows. In an area 100 wide with spacing 8, widths 40, 30, 30 fill 78, then
        // would need 116, so the third item wraps.
        if (!row->items.empty() && row->width + spacing_ + w > area.width()) row = &rows.emplace_back();
        row->width += (row->items.empty() ? 0 : spacing_) + w;
        row->height = std::max(row->height, item->hasHeightForWidth() ? item->heightForWidth(w) : item->sizeHint().height());
        row->items.push_back(i);
    }
    int y = area.top();
    for (const Row& row : rows) {
        if (row.items.empty()) continue;
        if (place) {
            // Leading items from the left edge, trailing ones up to the right edge.
            int trailingWidth = 0;
            // Counts one gap per trailing item, one more than stands between them; the sum below
            // gives it back.
            for (size_t i : row.items)
                if (i >= trailing_) trailingWidth += widthOf(items_[i]) + spacing_;
            int x = area.left();
            bool reachedTrailing = false;
            for (size_t i : row.items) {
                QLayoutItem* item = items_[i];
                if (i >= trailing_ && !reachedTrailing) {
                    reachedTrailing = true;
                    // QRect::right() is the last pixel inside, hence the + 1. In an area 200 wide
                    // from 0, trailing widths 30 and 40 with spacing 8 sum to 86, so x is 200 - 86
                    // + 8 = 122 and the second ends at 200. The max keeps them clear of leading
                    // items on a full row.
                    x = std::max(x, area.right() + 1 - trailingWidth + spacing_);
                }
                const int w = widthOf(item);
                const int h = std::min(row.height, item->hasHeightForWidth() ? item->heightForWidth(w)
                                                                              : item->sizeHint().height());
                item->setGeometry(QRect(x, y + (row.height - h) / 2, w, h));
                x += w + spacing_;
            }
        }
        y += row.height + rowSpacing_;
    }
    // The loop adds a row gap after the last row too, so one is taken off. Two rows 20 high with a
    // gap of 6 advance y by 52 and give 46 plus the margins.
    return y - rowSpacing_ - area.top() + contentsMargins().top() + contentsMargins().bottom();
}

ColumnsLayout::ColumnsLayout(QWidget* left, QWidget* right, QWidget* parent, int spacing, int stackedSpacing)
    : ListLayout(parent), spacing_(spacing), stackedSpacing_(stackedSpacing) {
    addWidget(left);
    addWidget(right);
}

// Both halves must hold their column's minimum, so one wide column is enough to stack the two. At
// width 432 without margins and with spacing 32 a half is 200, and a minimum of 201 on either side
// stacks them.
bool ColumnsLayout::sideBySide(int width) const {
    if (items_.size() != 2) return false;
    const QMargins m = contentsMargins();
    const int half = (width - m.left() - m.right() - spacing_) / 2;
    return half >= items_[0]->minimumSize().width() && half >= items_[1]->minimumSize().width();
}

int ColumnsLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize ColumnsLayout::minimumSize() const {
    // Stacked, the columns need only the wider of their minimums.
    QSize size;
    for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return {size.width() + m.left() + m.right(), m.top() + m.bottom()};
}

// Starting one gap below zero cancels the gap added with the first column: hints of 100 and 120
// with spacing 32 give -32 + 132 + 152 = 252.
QSize ColumnsLayout::sizeHint() const {
    QSize size(-spacing_, 0);
    for (const QLayoutItem* item : items_) {
        size.rwidth() += item->sizeHint().width() + spacing_;
        size.setHeight(std::max(size.height(), item->sizeHint().height()));
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void ColumnsLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int ColumnsLayout::arrange(const QRect& rect, bool place) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    const QMargins m = contentsMargins();
    auto heightOf = [](const QLayoutItem* item, int width) {
        return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
    };
    int height = 0;
    if (sideBySide(rect.width())) {
        const int half = (area.width() - spacing_) / 2;
        // The right column takes the pixel lost to integer division: an area 433 wide with spacing
        // 32 splits into 200 and 201, which fills it exactly.
        const int widths[2] = {half, area.width() - spacing_ - half};
        int x = area.left();
        for (size_t i = 0; i < items_.size(); ++i) {
            const int h = heightOf(items_[i], widths[i]);
            if (place) items_[i]->setGeometry(QRect(x, area.top(), widths[i], h));
            x += widths[i] + spacing_;
            height = std::max(height, h);
        }
    } else {
        int y = area.top();
        for (QLayoutItem* item : items_) {
            if (item->isEmpty()) continue;
            const int h = heightOf(item, area.width());
            if (place) item->setGeometry(QRect(area.left(), y, area.width(), h));
            y += h + stackedSpacing_;
            // Leaves out the gap after the last visible column, so heights 50 and 70 with a gap of
            // 22 give 142. Hidden columns are skipped above and add neither height nor gap.
            height = y - stackedSpacing_ - area.top();
        }
    }
    return height + m.top() + m.bottom();
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Returns the inner layout, so callers add the block's controls to that and not to the column. The
// column gives the box its parent.
QVBoxLayout* addBlock(QVBoxLayout* column, QWidget* heading, int spacing) {
    // A widget of its own: a layout would lend the column the narrowest of its
    // controls' widths when the column works out how tall its texts wrap.
    auto* box = new QWidget;
    auto* block = new QVBoxLayout(box);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(spacing);
    block->addWidget(heading);
    column->addWidget(box);
    return block;
}

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// A minimum width of zero lets a layout shrink the label to nothing; the text is shortened instead
// of holding the pane open.
QSize ElidedLabel::minimumSizeHint() const {
    return {0, fontMetrics().height()};
}

// Any preferred width from 0 up replaces the text's own width, so a changing text then does not
// shift its neighbours. The initial -1 means none was set.
QSize ElidedLabel::sizeHint() const {
    return {preferredWidth_ >= 0 ? preferredWidth_ : fontMetrics().horizontalAdvance(text()), fontMetrics().height()};
}

// Replaces the painting of QLabel, which would clip a long text; text() itself stays whole.
void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = contentsRect();
    style()->drawItemText(&painter, area, int(alignment()), palette(), isEnabled(),
                          shownText(), foregroundRole());
}

QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), mode_, contentsRect().width());
}

WrappingCheckBox::WrappingCheckBox(QWidget* parent) : QCheckBox(parent) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// The left edge of the text, used for measuring and painting alike so that both wrap at the same
// place.
int WrappingCheckBox::textLeft() const {
    return style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this) +
           style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, this);
}

// The height is only a generous limit for the wrapped text; the result is as tall as the lines
// need. The width is kept at 1 or more when the box is narrower than its indicator.
QRect WrappingCheckBox::textRect(int width) const {
    const int left = textLeft();
    return fontMetrics().boundingRect(QRect(left, 0, std::max(1, width - left), 100000),
                                      Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text());
}

// The size with the text on one line. The 2 added to the height leave a pixel above and below,
// matching the shift by 1 when painting.
QSize WrappingCheckBox::sizeHint() const {
    const int indicator = style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this);
    return {textLeft() + fontMetrics().horizontalAdvance(text()) + 2,
            std::max(indicator, fontMetrics().height()) + 2};
}

QSize WrappingCheckBox::minimumSizeHint() const {
    // The longest word, so wrapping never cuts one.
    int word = 0;
    for (const QString& part : text().split(' ', Qt::SkipEmptyParts))
        word = std::max(word, fontMetrics().horizontalAdvance(part));
    return {textLeft() + word + 2, sizeHint().height()};
}

// Never less than the one-line height, so a short or empty text still leaves room for the
// indicator.
int WrappingCheckBox::heightForWidth(int width) const {
    return std::max(sizeHint().height(), textRect(width).height() + 2);
}

void WrappingCheckBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionButton option;
    // Carries over the checked, enabled and hover state; only the rectangle is replaced
    // afterwards.
    initStyleOption(&option);
    const int indicatorWidth = style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this);
    const int indicatorHeight = style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this);
    // The box stands beside the first line.
    option.rect = QRect(0, 1 + (fontMetrics().height() - indicatorHeight) / 2, indicatorWidth, indicatorHeight);
    style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &painter, this);
    // Measured with the same function as heightForWidth, so the lines painted are those the height
    // was reserved for.
    const QRect text = textRect(width()).translated(0, 1);
    style()->drawItemText(&painter, text, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, palette(), isEnabled(),
                          this->text(), QPalette::WindowText);
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = text.adjusted(-1, 0, 1, 0);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

ElidedComboBox::ElidedComboBox(QWidget* parent) : QComboBox(parent) {
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
}

// Measures a short sample text in place of the longest entry, and the style adds its frame and
// arrow. Without this the longest entry would set the narrowest width of the pane.
QSize ElidedComboBox::minimumSizeHint() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QSize text(fontMetrics().horizontalAdvance(QStringLiteral("Mmmmmm…")), fontMetrics().height());
    return style()->sizeFromContents(QStyle::CT_ComboBox, &option, text, this);
}

void ElidedComboBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // Only the style option's copy is shortened, so the entry and currentText() keep the full
    // text.
    option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideMiddle, field.width() - 2);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

SymbolLabel::SymbolLabel(const QFont& font, bool wraps, QWidget* parent)
    : QWidget(parent), icon_(new QLabel(this)), text_(new QLabel(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    icon_->setFont(font);
    icon_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    text_->setFont(font);
    text_->setWordWrap(wraps);
    row->addWidget(icon_, 0, Qt::AlignTop);
    row->addWidget(text_, wraps ? 1 : 0);
    // Without wrapping, the stretch takes up the spare width and keeps the text next to its
    // symbol. With wrapping, the text takes that width itself.
    if (!wraps) row->addStretch();
}

void SymbolLabel::set(Symbol symbol, const QString& text, const QColor& colour) {
    // The icon is redrawn only when symbol or colour differs, which makes frequent calls cheap.
    // symbol_ starts empty, so the first call draws it in any case. The text font's ascent sets
    // the icon's size to match the letters.
    if (symbol != symbol_ || colour != colour_)
        setSymbol(icon_, symbol, colour, QFontMetrics(text_->font()).ascent());
    symbol_ = symbol;
    colour_ = colour;
    text_->setText(text);
    setTextColour(text_, colour);
}

namespace {

// The controls whose value the wheel moves; a scroll bar is the wheel's own.
bool turnedByWheel(const QObject* object) {
    // QScrollBar derives from QAbstractSlider, so it must be ruled out before the test below would
    // accept it.
    if (qobject_cast<const QScrollBar*>(object)) return false;
    return qobject_cast<const QComboBox*>(object) || qobject_cast<const QAbstractSlider*>(object) ||
           qobject_cast<const QAbstractSpinBox*>(object);
}

} // namespace

// Further calls do nothing, so the filter is never installed twice. The application owns the guard
// as its child.
void WheelGuard::install() {
    static WheelGuard* guard = nullptr;
    if (guard) return;
    guard = new WheelGuard;
    guard->setParent(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(guard);
}

bool WheelGuard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Polish && turnedByWheel(watched)) {
        // The wheel must not give them the focus either.
        auto* widget = static_cast<QWidget*>(watched);
        // StrongFocus still accepts Tab and clicks, and drops only the wheel. Polish arrives
        // before a widget is first shown, so the change is in place before the user can turn the
        // wheel; other focus policies are left alone.
        if (widget->focusPolicy() == Qt::WheelFocus) widget->setFocusPolicy(Qt::StrongFocus);
    } else if (event->type() == QEvent::Wheel && turnedByWheel(watched) && !static_cast<QWidget*>(watched)->hasFocus()) {
        for (QWidget* up = static_cast<QWidget*>(watched)->parentWidget(); up; up = up->parentWidget())
            if (auto* area = qobject_cast<QAbstractScrollArea*>(up)) {
                // Goes to the nearest enclosing scroll area. The event passes this filter again on
                // its way, but a plain viewport is not one of the guarded controls, so it gets
                // through. With no scroll area around, the event is dropped.
                QCoreApplication::sendEvent(area->viewport(), event);
                break;
            }
        return true;  // the control keeps its value
    }
    return QObject::eventFilter(watched, event);
}

Stepper::Stepper(QWidget* parent)
    : QWidget(parent), label_(new QLabel(this)), down_(new QToolButton(this)), up_(new QToolButton(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    down_->setText(QStringLiteral("−"));
    up_->setText(QStringLiteral("+"));
    row->addWidget(label_);
    row->addWidget(down_);
    row->addWidget(up_);
    // The step is read at the time of the click, so a later setRange takes effect without
    // connecting again.
    connect(down_, &QToolButton::clicked, this, [this] { move(-step_); });
    connect(up_, &QToolButton::clicked, this, [this] { move(step_); });
}

void Stepper::setText(const QString& text) { label_->setText(text); }

void Stepper::setRange(double minimum, double maximum, double step) {
    minimum_ = minimum;
    // std::clamp in move() requires the maximum not to be below the minimum. A range of 5 to 3
    // becomes 5 to 5.
    maximum_ = std::max(minimum, maximum);
    step_ = step;
    enableButtons();
}

// Stores the value without clamping it and without sending changed, so the owner can show the
// model's value without an echo.
void Stepper::setValue(double value) {
    value_ = value;
    enableButtons();
}

// In a range of 0 to 1, a value of 0.9 with step 0.25 stops at 1 and disables the up button. The
// signal goes out only if the value really moved, and after the buttons are up to date.
void Stepper::move(double by) {
    const double next = std::clamp(value_ + by, minimum_, maximum_);
    if (next == value_) return;
    value_ = next;
    enableButtons();
    emit changed(value_);
}

void Stepper::enableButtons() {
    down_->setEnabled(value_ > minimum_);
    up_->setEnabled(value_ < maximum_);
}

// Turns 30 degrees every 60 ms, a full round in 12 steps or 720 ms. The timer is only set up here;
// showEvent starts it.
Spinner::Spinner(int size, QWidget* parent) : QWidget(parent), size_(size), timer_(new QTimer(this)) {
    setFixedSize(size, size);
    timer_->setInterval(60);
    connect(timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        QWidget::update();
    });
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen grows with the size but stays at least 2 wide: 2 at size 16, 4 at size 32. The arc
    // is inset by the same width, so the stroke is not cut at the edge.
    const double width = std::max(2.0, size_ / 8.0);
    QPen pen(palette().color(QPalette::PlaceholderText), width, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    const QRectF arc = QRectF(rect()).adjusted(width, width, -width, -width);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise, so the negated angle
    // turns the arc clockwise. It spans 270 degrees and leaves a quarter open.
    painter.drawArc(arc, -angle_ * 16, 270 * 16);
}

void Spinner::showEvent(QShowEvent*) { timer_->start(); }

// A hidden spinner needs no repaints, so its timer rests until the next show.
void Spinner::hideEvent(QHideEvent*) { timer_->stop(); }

} // namespace kq
