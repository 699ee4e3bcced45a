// The first-run language sheet: the chosen row, instant switching, Continue.
#include "LanguagePicker.hpp"
#include "ShellFixture.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace kq;
using namespace kq::test;

namespace {

using LanguagePickerTest = ShellTest;

// The languages whose row shows the check mark.
std::vector<std::string> checked(const LanguagePicker& picker) {
    // Filled in allCases order, so comparing it with a one-element list proves both that this row
    // is marked and that no other is.
    std::vector<std::string> out;
    for (AppLanguage language : AppLanguage::allCases) {
        auto* row = child<QPushButton>(picker, ("lang." + std::string(language.id())).c_str());
        // isHidden() reads the label's own flag, so the answer doesn't depend on the sheet being
        // on screen. A language without a row is skipped and counts as unchecked.
        if (row && !row->findChild<QLabel*>("check")->isHidden()) out.emplace_back(language.id());
    }
    return out;
}

TEST_F(LanguagePickerTest, StartsOnTheCurrentLanguageAndReturnConfirmsIt) {
    L10n::set(AppLanguage::fr);
    auto model = makeModel();
    LanguagePicker picker(*model);
    picker.show();
    EXPECT_EQ(picker.choice(), AppLanguage(AppLanguage::fr));
    EXPECT_EQ(checked(picker), (std::vector<std::string>{"fr"}));
    EXPECT_EQ(child<QPushButton>(picker, "continue")->text(), "Continuer");

    // Set to true first, so the false expected below has to come from the key press.
    model->showLanguagePicker.set(true);
    // Sent to the sheet itself, not to the Continue button.
    QTest::keyClick(&picker, Qt::Key_Return);
    EXPECT_FALSE(model->showLanguagePicker());
    EXPECT_FALSE(picker.isVisible());
    EXPECT_EQ(AppLanguage::stored(), AppLanguage(AppLanguage::fr));
}

TEST_F(LanguagePickerTest, ClickingRowsSwitchesAtOnceAndKeepsTheLastChoice) {
    auto model = makeModel();
    // Starts on a language that neither click picks, so both clicks are real changes.
    model->setLanguage(AppLanguage::en);
    LanguagePicker picker(*model);
    picker.show();
    QTest::mouseClick(child<QPushButton>(picker, "lang.de"), Qt::LeftButton);
    // No settle() comes first: the model and the check mark must have changed by the time the
    // click returns.
    EXPECT_EQ(model->language(), AppLanguage(AppLanguage::de));
    EXPECT_EQ(checked(picker), (std::vector<std::string>{"de"}));
    QTest::mouseClick(child<QPushButton>(picker, "lang.it"), Qt::LeftButton);
    settle();
    EXPECT_EQ(checked(picker), (std::vector<std::string>{"it"}));
    EXPECT_TRUE(child<QPushButton>(picker, "lang.it")->findChild<QLabel*>("name")->font().bold());
    EXPECT_FALSE(child<QPushButton>(picker, "lang.de")->findChild<QLabel*>("name")->font().bold());
    EXPECT_EQ(child<QPushButton>(picker, "continue")->text(), "Continua");
    // Continue was never pressed, so the row click alone must have stored the choice.
    EXPECT_EQ(AppLanguage::stored(), AppLanguage(AppLanguage::it));

    // Rows keep one width whatever the name's length.
    for (AppLanguage language : AppLanguage::allCases)
        EXPECT_EQ(child<QPushButton>(picker, ("lang." + std::string(language.id())).c_str())->width(), 300);
}

} // namespace
