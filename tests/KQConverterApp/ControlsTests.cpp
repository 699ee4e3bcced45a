// The small controls every pane shares: Alt keys for menus, the wheel that
// scrolls a pane without changing its settings, the segmented picker's chosen
// segment, and the row that wraps instead of squeezing.
#include "Controls.hpp"
#include "KQConverterApp.hpp"
#include "ShellFixture.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QVBoxLayout>
#include <QWheelEvent>

using namespace kq;
using namespace kq::test;

namespace {

TEST(Mnemonics, EachTextGetsAKeyNoEarlierTextTook) {
    const std::pair<QStringList, QStringList> cases[] = {
        {{"File", "Language", "Help"}, {"&File", "&Language", "&Help"}},
        {{"Ficheiro", "Idioma", "Ajuda"}, {"&Ficheiro", "&Idioma", "&Ajuda"}},
        {{"Archivo", "Idioma", "Ayuda"}, {"&Archivo", "&Idioma", "A&yuda"}},
        {{"Add clips…", "Add clip folder…", "Quit"}, {"&Add clips…", "A&dd clip folder…", "&Quit"}},
        // An & stays a text; a text whose letters are all taken has no key.
        {{"Save & quit", "Ss"}, {"&Save && quit", "Ss"}},
    };
    for (const auto& [texts, marked] : cases) EXPECT_EQ(withMnemonics(texts), marked) << texts.join(", ").toStdString();
}

using WheelTest = ShellTest;

// Turns the wheel a notch down over a widget, as the mouse does.
void wheel(QWidget* over) {
    const QPointF at(over->width() / 2.0, over->height() / 2.0);
    QWheelEvent event(at, over->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(over, &event);
}

TEST_F(WheelTest, AControlTakesTheWheelOnlyWithTheFocusElseThePaneScrolls) {
    KQConverterApp app;  // the application guards the wheel
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, 100);
    slider->setValue(50);
    auto* combo = new QComboBox;
    combo->addItems({"one", "two", "three"});
    column->addWidget(slider);
    column->addWidget(combo);
    column->addSpacing(2000);
    QScrollArea pane;
    pane.setWidgetResizable(true);
    pane.setWidget(content);
    pane.resize(300, 200);
    pane.show();
    ASSERT_TRUE(waitUntil([&] { return pane.verticalScrollBar()->maximum() > 0; }));
    EXPECT_EQ(combo->focusPolicy(), Qt::StrongFocus);  // the wheel does not give it the focus either

    for (QWidget* control : {static_cast<QWidget*>(slider), static_cast<QWidget*>(combo)}) {
        const int scrolled = pane.verticalScrollBar()->value();
        wheel(control);
        EXPECT_EQ(slider->value(), 50);
        EXPECT_EQ(combo->currentIndex(), 0);
        EXPECT_GT(pane.verticalScrollBar()->value(), scrolled) << control->metaObject()->className();
    }

    // Once the user has chosen the control, the wheel moves it.
    slider->setFocus();
    ASSERT_TRUE(waitUntil([&] { return slider->hasFocus(); }));
    const int scrolled = pane.verticalScrollBar()->value();
    wheel(slider);
    EXPECT_NE(slider->value(), 50);
    EXPECT_EQ(pane.verticalScrollBar()->value(), scrolled);
}

TEST(SegmentedPickerLook, TheChosenSegmentStandsOut) {
    SegmentedPicker picker;
    picker.setSegments({"RAW", "H.265", "Rewrap"});
    picker.setSelected(1);
    picker.resize(300, picker.sizeHint().height());
    picker.show();
    const QImage image = picker.grab().toImage();
    auto middle = [&](int segment) {
        const QRect r = picker.segment(segment)->geometry();
        // Beside the text, where only the segment's face shows.
        return image.pixelColor(r.left() + 4, r.center().y());
    };
    const QColor chosen = middle(1);
    EXPECT_EQ(chosen, picker.palette().color(QPalette::Highlight));
    for (int plain : {0, 2}) {
        const QColor other = middle(plain);
        const int distance =
            std::abs(other.red() - chosen.red()) + std::abs(other.green() - chosen.green()) + std::abs(other.blue() - chosen.blue());
        EXPECT_GT(distance, 150) << plain;
    }
}

TEST(FlowLayoutRows, WrapsWhereTheWidthRunsOutAndKeepsTrailingItemsAtTheRight) {
    QWidget row;
    auto* flow = new FlowLayout(&row, 10, 4);
    std::vector<QPushButton*> buttons;
    for (const char* text : {"First", "Second", "Third"}) {
        buttons.push_back(new QPushButton(text));
        flow->addWidget(buttons.back());
    }
    flow->addStretch();
    auto* last = new QPushButton("At the end");
    flow->addWidget(last);
    const int oneRow = flow->sizeHint().width();

    // Room for all: one row, the trailing button against the right edge.
    row.resize(oneRow + 100, flow->heightForWidth(oneRow + 100));
    row.show();
    flow->activate();
    EXPECT_EQ(last->geometry().right(), row.width() - 1);
    EXPECT_EQ(last->y(), buttons[0]->y());

    // Narrower: the row wraps, nothing overlaps, every button keeps its width.
    const int narrow = buttons[0]->sizeHint().width() + buttons[1]->sizeHint().width() + 20;
    row.resize(narrow, flow->heightForWidth(narrow));
    flow->activate();
    EXPECT_GT(flow->heightForWidth(narrow), flow->heightForWidth(oneRow));
    std::vector<QPushButton*> all = buttons;
    all.push_back(last);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_GE(all[i]->width(), all[i]->sizeHint().width());
        EXPECT_TRUE(row.rect().contains(all[i]->geometry())) << i;
        for (size_t j = i + 1; j < all.size(); ++j) EXPECT_FALSE(all[i]->geometry().intersects(all[j]->geometry()));
    }
    EXPECT_GT(buttons[2]->y(), buttons[0]->y());
}

} // namespace
