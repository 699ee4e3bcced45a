// The log list and the upscale note.
#include "LogView.hpp"
#include "UpscaleNote.hpp"

#include "ModelFixture.hpp"

#include <QLabel>

#include <gtest/gtest.h>

using namespace kq;
using namespace kq::test;

namespace {

class SettingsNotesTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        model = makeModel();
    }

    // A queue clip of the given Bayer width.
    QueueItem clip(const std::string& name, int width) {
        ClipInfo info = fakeClip(dir / name);
        info.width = width;
        info.height = width * 9 / 16;
        return row(info);
    }

    std::unique_ptr<AppModel> model;
};

std::vector<QString> shownLines(const LogView& view) {
    const QStringList lines = view.findChild<LogText*>("logText")->lines();
    return {lines.begin(), lines.end()};
}

TEST_F(SettingsNotesTest, LogShowsItsNewestTwelveLines) {
    LogView view(*model);
    EXPECT_TRUE(view.isHidden());  // an empty log takes no space

    model->log.set({Text("A001.NEV: ✓ 12.3 MB")});
    settle();
    EXPECT_FALSE(view.isHidden());
    EXPECT_EQ(view.findChild<QLabel*>("logHeading")->text(), "LOG");
    EXPECT_EQ(shownLines(view), std::vector<QString>{"A001.NEV: ✓ 12.3 MB"});

    std::vector<Text> log;
    for (int i = 1; i <= 30; ++i) log.push_back(Text("line " + std::to_string(i)));
    model->log.set(log);
    settle();
    std::vector<QString> expected;
    for (int i = 19; i <= 30; ++i) expected.push_back(QString("line %1").arg(i));
    EXPECT_EQ(shownLines(view), expected);
    EXPECT_TRUE(view.findChild<LogText*>("logText")->textInteractionFlags() & Qt::TextSelectableByMouse);

    model->log.set({});
    settle();
    EXPECT_TRUE(view.isHidden());
}

TEST_F(SettingsNotesTest, UpscaleCountsClipsNarrowerThanTheTarget) {
    using R = OutputResolution;
    struct Case {
        std::vector<int> widths;
        R resolution;
        int count;        // 0: no note
        const char* from;  // resolution label of the first clip that counts
    } cases[] = {
        {{3852}, R::uhd, 0, ""},                     // UHD source, active 3840: 3856 is not below 3840
        {{3852}, R::dci4k, 1, "UHD"},                // 3856 is below 4096
        {{4092}, R::dci4k, 0, ""},                   // active 4080: 4096 is not below 4096
        {{4091}, R::dci4k, 1, "UHD"},                // active 4079 counts
        {{8268}, R::source, 0, ""},                  // the source size is never an upscale
        {{1000}, R::source, 0, ""},
        {{4108}, R::dci4k, 0, ""},                   // as wide as the target
        {{8268}, R::hd, 0, ""},                      // downscaling is never warned about
        {{6060, 3852, 1932}, R::r8k, 3, "6K"},
        {{8268, 1932, 3852}, R::dci4k, 2, "1932×1086"},  // the first of those that count, in queue order
        {{}, R::r8k, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<QueueItem> items;
        for (size_t i = 0; i < c.widths.size(); ++i)
            items.push_back(clip("c" + std::to_string(i) + ".NEV", c.widths[i]));
        const auto note = UpscaleNote::warning(items, c.resolution);
        EXPECT_EQ(note.has_value(), c.count > 0) << c.resolution.label();
        if (note && c.count) {
            EXPECT_EQ(*note, "Upscaling " + std::to_string(c.count) + " clip(s) (" + c.from + " → " +
                                 std::string(c.resolution.label()) +
                                 "): it works, but adds no detail and the file gets bigger. For higher-quality "
                                 "upscaling, Resolve's Super Scale does better.");
        }
    }
}

TEST_F(SettingsNotesTest, UpscaleNoteFollowsSelectionAndChoice) {
    UpscaleNote note(*model, [this] { return model->rawResolution(); });
    EXPECT_TRUE(note.isHidden());  // empty queue

    model->items.set({clip("wide.NEV", 8268), clip("uhd.NEV", 3852)});
    model->rawResolution.set(OutputResolution::r6k);
    settle();
    EXPECT_FALSE(note.isHidden());  // nothing selected: every clip is tested
    EXPECT_TRUE(note.text().contains("Upscaling 1 clip(s) (UHD → 6K)")) << note.text().toStdString();

    model->selection.set({dir / "wide.NEV"});
    settle();
    EXPECT_TRUE(note.isHidden());

    model->selection.set({});
    model->rawResolution.set(OutputResolution::source);
    settle();
    EXPECT_TRUE(note.isHidden());
}

} // namespace
