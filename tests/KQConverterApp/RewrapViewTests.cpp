// The rewrap settings pane: the direction decides whether the sidecar choice
// applies, and the pane shows what a rewrap keeps.
#include "ModelFixture.hpp"
#include "RewrapView.hpp"

#include "Brand.hpp"
#include "Controls.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QTest>

namespace kq::test {
namespace {

// Clicks through the rewrap pane and compares its controls with the model behind it. Choosing a
// direction sets the target flavour, and that in turn enables or disables the sidecar box and
// shows or hides its note. The stored sidecar choice is separate from whether it applies, so a
// change of direction must not alter it. Clicks reach the model at once; settle() is needed before
// reading what the widgets make of it.
class RewrapViewTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        model = makeModel();
        view = std::make_unique<RewrapView>(*model);
    }
    void TearDown() override {
        // The view refers to the model and therefore goes first.
        view.reset();
        model.reset();
    }

    std::unique_ptr<AppModel> model;
    std::unique_ptr<RewrapView> view;
};

TEST_F(RewrapViewTest, DirectionDecidesWhetherTheSidecarApplies) {
    auto* direction = view->findChild<SegmentedPicker*>("direction");
    auto* sidecar = view->findChild<QCheckBox*>("matchRed");
    auto* note = view->findChild<QLabel*>("forceRedNote");
    // All three are used without further checks, so a missing one ends the test here.
    ASSERT_TRUE(direction && sidecar && note);
    EXPECT_EQ(direction->segment(0)->text(), "NEV → R3D NE");
    EXPECT_EQ(direction->segment(1)->text(), "R3D NE → NEV");
    EXPECT_EQ(direction->selected(), 0);
    EXPECT_TRUE(sidecar->isEnabled());
    EXPECT_TRUE(sidecar->isChecked());
    EXPECT_FALSE(note->isHidden());

    QTest::mouseClick(direction->segment(1), Qt::LeftButton);
    EXPECT_EQ(model->rewrapTarget(), RawFlavor::nraw);
    settle();
    EXPECT_FALSE(sidecar->isEnabled());
    EXPECT_TRUE(sidecar->isChecked());  // kept for the next R3D NE rewrap
    EXPECT_TRUE(model->rewrapMatchRedExposure());
    EXPECT_TRUE(note->isHidden());

    QTest::mouseClick(direction->segment(0), Qt::LeftButton);
    settle();
    EXPECT_EQ(model->rewrapTarget(), RawFlavor::r3dne);
    EXPECT_TRUE(sidecar->isEnabled());
    EXPECT_FALSE(note->isHidden());
    // Works only because the box is enabled again; with the other direction chosen the click would
    // do nothing.
    QTest::mouseClick(sidecar, Qt::LeftButton);
    EXPECT_FALSE(model->rewrapMatchRedExposure());
}

TEST_F(RewrapViewTest, ShowsTheDirectionKeptItemsAndGradingNote) {
    std::vector<std::string> headings;
    // Goes through all labels in the order of the widget tree and keeps the section headings.
    // isVisibleTo() asks whether a label would appear if the pane were shown, which it never is
    // here.
    for (QLabel* label : view->findChildren<QLabel*>())
        if (dynamic_cast<SectionLabel*>(label) && label->isVisibleTo(view.get()))
            headings.push_back(label->text().toStdString());
    EXPECT_EQ(headings, (std::vector<std::string>{"REWRAP · NO RECOMPRESSION, LOSSLESS", "PRESERVED AUTOMATICALLY",
                                                  "TEST IN RESOLVE"}));
    std::vector<std::string> kept;
    for (int i = 0; i < 4; ++i) {
        // The labels are numbered from preserved0 to preserved3, in the order in which the texts
        // are expected.
        auto* label = view->findChild<SymbolLabel*>(QString("preserved%1").arg(i));
        EXPECT_EQ(label->symbol(), Symbol::checkmark);
        kept.push_back(label->text().toStdString());
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"Timecode", "Lens and corrections", "32-bit float PCM audio", "Previews"}));
    EXPECT_EQ(view->findChild<QLabel*>("gradingNote")->text().toStdString(), L("rewrap.resolveNote"));
    EXPECT_EQ(view->findChild<QCheckBox*>("matchRed")->text().toStdString(),
              "Same exposure as the camera's RED (+1 stop via .RMD sidecar, highlights kept)");
}

} // namespace
} // namespace kq::test
