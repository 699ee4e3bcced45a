// What a queue row and a step row show for the values they are given.
#include "Looks.hpp"
#include "QueueRow.hpp"

#include "ModelFixture.hpp"

#include <QLabel>
#include <QProgressBar>
#include "raw/Estimator.hpp"
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace kq;
using namespace kq::test;

namespace {

// Feeds hand-made items into a QueueRow or StepRow widget and reads the result back from the named
// child widgets. The data goes one way: a helper builds the item, setRow() or setStep() fills the
// widget, and the small lookup functions fetch a label's text, hidden flag or palette colour by
// object name. One widget serves a whole test, so every further call also checks that nothing of
// the previous item is left behind. The texts depend on the language, which has to be set before
// the widget is filled.
QString text(const QWidget* parent, const char* name) { return parent->findChild<QLabel*>(name)->text(); }
// Asks isHidden() rather than isVisible(): the queue row is never put on screen here, and a child
// of an unshown parent counts as invisible even when the row wants it displayed.
bool shown(const QWidget* parent, const char* name) { return !parent->findChild<QWidget*>(name)->isHidden(); }
// Reads the palette role a QLabel draws its text with, so nothing has to be painted to check a
// colour.
QColor colour(const QWidget* parent, const char* name) {
    return parent->findChild<QWidget*>(name)->palette().color(QPalette::WindowText);
}

// The name is a translation key, which English shows as "RAW", while the detail is literal text.
// Progress and note can be set for any state, including those in which the row has to ignore them.
AutoStep step(AutoStep::State state, double progress = 0, std::string note = {}) {
    AutoStep s;
    s.name = Text::key("wf.stepRaw");
    s.detail = Text("UHD · Q3");
    s.state = state;
    s.progress = progress;
    s.note = Text(std::move(note));
    return s;
}

// Filling autoSettings is what sets this item apart from the manual ones of the other tests. The
// profile name stays empty until a test sets it.
QueueItem automatic(std::vector<AutoStep> steps) {
    QueueItem item = row(fakeClip("/cards/A001.NEV"));
    item.autoSettings = RawSettings{};
    item.steps = std::move(steps);
    return item;
}

class QueueRowTest : public ::testing::Test {
protected:
    // StatusTextAndColour switches the language, so each test starts again from English.
    void SetUp() override { L10n::set(AppLanguage::en); }
    void show(const QueueItem& item, bool canRemove = true) {
        view.setRow(item, "UHD · Q3 · N-RAW", 123'000'000, canRemove);
    }
    QueueRow view;
};

TEST_F(QueueRowTest, ShowsTheClipAndItsExpectedOutput) {
    ClipInfo clip = fakeClip("/clips/A001_C002.R3D", 2'500'000'000, 250, RawFlavor::r3dne);
    // 250 frames at 23.976 fps last 10.4 seconds, hence "00:10", and the rate itself is rounded to
    // "24p".
    clip.fps = 23.976;
    clip.quality = RawQuality::high;
    show(row(clip));
    EXPECT_EQ(text(&view, "clipName"), "A001_C002.R3D");
    EXPECT_EQ(text(&view, "badge"), "R3D NE");
    EXPECT_EQ(text(&view, "clipFacts"),
              QString::fromStdString("6K · 24p · 00:10 · " + Estimator::format(uint64_t(2'500'000'000)) +
                                     " · High"));
    EXPECT_EQ(text(&view, "after"), "UHD · Q3 · N-RAW");
    EXPECT_EQ(text(&view, "afterBytes"), QString::fromStdString("~" + Estimator::format(uint64_t(123'000'000))));
    EXPECT_FALSE(shown(&view, "autoProfile"));  // a manual item: no watch label, no steps
    EXPECT_TRUE(view.findChildren<QWidget*>("stepRow").empty());

    // The file name still ends in .R3D, so the new badge shows that the flavour decides and not
    // the extension.
    clip.flavor = RawFlavor::nraw;
    clip.fps = 25;
    show(row(clip));
    EXPECT_EQ(text(&view, "badge"), "N-RAW");
    EXPECT_TRUE(text(&view, "clipFacts").contains(" · 25p · "));
}

TEST_F(QueueRowTest, ProgressBarOnlyWhileAClipIsUnderWay) {
    // Both ends count as not under way: a clip at 0 has not started and one at 1 has nothing left
    // to show.
    for (double progress : {0.0, 0.5, 1.0}) {
        QueueItem item = row(fakeClip("/clips/a.NEV"));
        item.progress = progress;
        show(item);
        EXPECT_EQ(shown(&view, "progress"), progress == 0.5) << progress;
    }
}

TEST_F(QueueRowTest, OverallProgressOfAutomaticItems) {
    using S = AutoStep::State;
    // The overall figure is the mean of the steps. A done step counts as a whole one by its state,
    // though its progress field is 0 here: (1 + 0.5) / 2 gives 75%, and (1 + 0.998) / 2 = 0.999 is
    // cut to 99%.
    struct Case {
        std::vector<AutoStep> steps;
        bool done;
        const char* percent;  // nullptr: no overall line
    } cases[] = {
        {{step(S::done), step(S::running, 0.5)}, false, "clip 75%"},
        {{step(S::done), step(S::running, 0.998)}, false, "clip 99%"},  // truncated, never rounded up
        {{step(S::running, 0.5)}, false, nullptr},                      // a single step
        {{step(S::done), step(S::done)}, true, nullptr},                // done
        {{step(S::waiting), step(S::failed)}, false, nullptr},          // nothing under way
    };
    for (const auto& c : cases) {
        QueueItem item = automatic(c.steps);
        if (c.done) item.state = QueueItem::State::done;
        show(item);
        EXPECT_EQ(shown(&view, "stepsLine"), c.percent != nullptr) << (c.percent ? c.percent : "none");
        if (c.percent) {
            EXPECT_EQ(text(&view, "stepsPercent"), c.percent);
        }
        // The count goes from two steps to one and back between cases, so rows left over from the
        // previous item would show up here.
        EXPECT_EQ(view.findChildren<QWidget*>("stepRow").size(), c.steps.size());
    }
    QueueItem unnamed = automatic({});
    show(unnamed);
    EXPECT_TRUE(shown(&view, "autoProfile"));  // shown even without a profile name
    unnamed.autoProfile = Text("UHD Q3");
    show(unnamed);
    EXPECT_TRUE(text(&view, "autoProfile").endsWith("UHD Q3"));
}

TEST_F(QueueRowTest, StatusTextAndColour) {
    // The colour follows from how the status begins: a check mark gives green, the error word of
    // the current language gives red, anything else stays secondary. "erro:" is therefore red in
    // Portuguese but plain in English. An empty status is shown as "ready".
    struct Case {
        AppLanguage language;
        std::string status;
        QString shownText;
        QColor colour;  // invalid: the secondary colour
    } cases[] = {
        {AppLanguage::en, "", "ready", {}},
        {AppLanguage::en, "✓ 12.3 MB", "✓ 12.3 MB", systemGreen},
        {AppLanguage::en, "error: disk full", "error: disk full", systemRed},
        {AppLanguage::pt, "erro: disco cheio", "erro: disco cheio", systemRed},
        {AppLanguage::en, "erro: not the English word", "erro: not the English word", {}},
        {AppLanguage::en, "■ Stopped", "■ Stopped", {}},
        {AppLanguage::en, "⏸ 10/100 · 10%", "⏸ 10/100 · 10%", {}},
    };
    for (const auto& c : cases) {
        L10n::set(c.language);
        QueueItem item = row(fakeClip("/clips/a.NEV"));
        item.status = Text(c.status);
        show(item);
        EXPECT_EQ(text(&view, "status"), c.shownText);
        // A default QColor is invalid, which lets the table leave the secondary colour open until
        // there is a view to ask for it.
        EXPECT_EQ(colour(&view, "status"), c.colour.isValid() ? c.colour : secondaryColour(&view))
            << c.status;
    }
}

TEST_F(QueueRowTest, EtaLineOnlyWithAnEstimate) {
    QueueItem item = row(fakeClip("/clips/a.NEV"));
    show(item);
    EXPECT_FALSE(shown(&view, "eta"));
    item.eta = Text("~01:20");
    show(item);
    EXPECT_TRUE(shown(&view, "eta"));
    EXPECT_EQ(text(&view, "eta"), "~01:20");
}

TEST_F(QueueRowTest, RemoveButton) {
    int removed = 0;
    view.onRemove = [&] { ++removed; };
    // Looked up once: the same button has to survive both show() calls below.
    auto* remove = view.findChild<QToolButton*>("removeButton");
    show(row(fakeClip("/clips/a.NEV")), false);
    EXPECT_FALSE(remove->isEnabled());
    EXPECT_EQ(remove->toolTip(), "Remove from queue");
    // QColor stores alpha as an integer, so 0.3 comes back only approximately.
    EXPECT_NEAR(remove->palette().color(QPalette::ButtonText).alphaF(), 0.3, 0.01);
    // The click must not reach onRemove while the button is disabled.
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_EQ(removed, 0);

    show(row(fakeClip("/clips/a.NEV")), true);
    EXPECT_TRUE(remove->isEnabled());
    EXPECT_EQ(remove->palette().color(QPalette::ButtonText), secondaryColour(&view));
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_EQ(removed, 1);
}

TEST(StepRow, SymbolAndTrailingTextFollowTheState) {
    L10n::set(AppLanguage::en);
    StepRow view;
    const QColor secondary = secondaryColour(&view), plain = textColour(&view);
    using S = AutoStep::State;
    // Waiting ignores both the progress and the old note, running shows a percentage, done and
    // failed show the note. Percentages are cut, so 0.999 gives 99%, but 29 / 100.0 times 100 is
    // slightly below 29 in floating point and must still give 29%, not 28%.
    struct Case {
        AutoStep step;
        QString trailing;
        QColor symbolColour, trailingColour;
    } cases[] = {
        {step(S::waiting, 0.4, "old note"), "waiting", secondary, secondary},
        {step(S::running, 0.999), "99%", secondary, plain},
        {step(S::running, 29 / 100.0), "29%", secondary, plain},
        {step(S::running, 1.0), "100%", secondary, plain},
        {step(S::done, 1.0, "✓ A001.NEV"), "✓ A001.NEV", systemGreen, systemGreen},
        {step(S::failed, 0.3, "disk full"), "disk full", systemRed, systemRed},
    };
    for (const auto& c : cases) {
        view.setStep(c.step);
        EXPECT_EQ(text(&view, "stepName"), "RAW");
        EXPECT_EQ(text(&view, "stepDetail"), "→ UHD · Q3");
        EXPECT_EQ(text(&view, "stepTrailing"), c.trailing);
        EXPECT_EQ(colour(&view, "stepTrailing"), c.trailingColour) << c.trailing.toStdString();
        EXPECT_EQ(colour(&view, "stepSymbol"), c.symbolColour) << c.trailing.toStdString();
    }
    // The trailing text stays inside the row, however long the detail.
    view.resize(600, 20);
    // The geometry is only settled once the row is shown and its events are handled. At a width of
    // 600 the right edge may lie at 572 at most.
    view.show();
    settle();
    EXPECT_LE(view.findChild<QLabel*>("stepTrailing")->geometry().right(), view.width() - 28);
}

} // namespace
