// The window as a user sees it, at the sizes it really has, in every language:
// in each work mode, with each batch dashboard and under each sheet, with a
// long clip name and automatic steps in the queue, no two visible controls
// overlap, every control can be reached (within its pane, or through that
// pane's scroll bar), and no text is cut without an ellipsis.
#include "AzulejoBar.hpp"
#include "Brand.hpp"
#include "Controls.hpp"
#include "KQConverterApp.hpp"
#include "ShellFixture.hpp"
#include "WindowScenes.hpp"
#include "ZoomCanvas.hpp"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QStyleOptionComboBox>
#include <QTextDocument>
#include <QTextEdit>

#include <sstream>

using namespace kq;
using namespace kq::test;

namespace {

// The widget's name and those of its nearest named ancestors, and its text.
QString nameOf(const QWidget* w) {
    QString path;
    int named = 0;
    for (const QWidget* at = w; at && !at->isWindow() && named < 3; at = at->parentWidget()) {
        if (at->objectName().isEmpty() || at->objectName().startsWith("qt_")) continue;
        path = path.isEmpty() ? at->objectName() : at->objectName() + "/" + path;
        ++named;
    }
    if (path.isEmpty()) path = w->metaObject()->className();
    if (auto* label = qobject_cast<const QLabel*>(w); label && !label->text().isEmpty())
        path += " \"" + label->text().left(40) + "\"";
    if (auto* button = qobject_cast<const QAbstractButton*>(w); button && !button->text().isEmpty())
        path += " \"" + button->text().left(40) + "\"";
    return path;
}

// What a user reads or works: texts, buttons, fields, pickers, bars, pictures.
// The parts of a control (the field of a spin box, the labels on a button) are
// the control's own business.
bool isControl(const QWidget* w) {
    if (qobject_cast<const QScrollBar*>(w)) return false;
    return qobject_cast<const QLabel*>(w) || qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QTextEdit*>(w) ||
           qobject_cast<const QComboBox*>(w) || qobject_cast<const QLineEdit*>(w) ||
           qobject_cast<const QAbstractSlider*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QProgressBar*>(w) || dynamic_cast<const AzulejoBar*>(w) ||
           dynamic_cast<const ZoomCanvas*>(w) || dynamic_cast<const TavoMark*>(w) || dynamic_cast<const Spinner*>(w);
}

std::vector<const QWidget*> controls(const QWidget& root) {
    std::vector<const QWidget*> found;
    for (const QWidget* w : root.findChildren<QWidget*>()) {
        if (!w->isVisible() || w->window() != &root || !isControl(w)) continue;
        bool inside = false;
        for (const QWidget* a = w->parentWidget(); a && a != &root && !inside; a = a->parentWidget())
            inside = isControl(a);
        if (!inside) found.push_back(w);
    }
    return found;
}

// The part of a widget its ancestors let show, in the root's coordinates.
QRect shown(const QWidget* w, const QWidget& root) {
    QRect r(w->mapTo(&root, QPoint(0, 0)), w->size());
    for (const QWidget* a = w->parentWidget(); a && a != &root; a = a->parentWidget())
        r &= QRect(a->mapTo(&root, QPoint(0, 0)), a->size());
    return r & root.rect();
}

const QAbstractScrollArea* areaOfViewport(const QWidget* w) {
    auto* area = qobject_cast<const QAbstractScrollArea*>(w->parentWidget());
    return area && area->viewport() == w ? area : nullptr;
}

// A control outside the area its parents give it, with no scroll bar to bring it in.
std::optional<QString> unreachable(const QWidget* w, const QWidget& root) {
    QRect r = w->rect();
    const QWidget* child = w;
    for (const QWidget* parent = w->parentWidget(); child != &root && parent;
         child = parent, parent = parent->parentWidget()) {
        r.translate(child->pos());
        const QRect room = parent->rect();
        if (const QAbstractScrollArea* area = areaOfViewport(parent)) {
            const bool outX = r.left() < room.left() || r.right() > room.right();
            const bool outY = r.top() < room.top() || r.bottom() > room.bottom();
            const QScrollBar* h = area->horizontalScrollBar();
            const QScrollBar* v = area->verticalScrollBar();
            if (outX && !(h->isVisible() && h->maximum() > 0))
                return "is cut off sideways by " + nameOf(area) + ", which has no scroll bar for it";
            if (outY && !(v->isVisible() && v->maximum() > 0))
                return "is cut off by " + nameOf(area) + ", which has no scroll bar for it";
            r = room;  // scrolled into view when needed
        } else if (!room.contains(r)) {
            return QString("lies outside %1 (%2,%3 %4×%5 in %6×%7)")
                .arg(nameOf(parent))
                .arg(r.x())
                .arg(r.y())
                .arg(r.width())
                .arg(r.height())
                .arg(room.width())
                .arg(room.height());
        }
    }
    return std::nullopt;
}

// A text the control cannot show whole, where it shows no ellipsis.
std::optional<QString> cutText(const QWidget* w) {
    if (dynamic_cast<const ElidedLabel*>(w)) {
        if (w->height() < w->fontMetrics().height()) return QString("is too low for its text");
        return std::nullopt;
    }
    QSize need;
    if (auto* edit = qobject_cast<const QTextEdit*>(w)) {
        const QSize text = edit->document()->size().toSize();
        if (text.width() <= edit->viewport()->width() && text.height() <= edit->viewport()->height())
            return std::nullopt;
        return QString("shows %1×%2 of a text of %3×%4")
            .arg(edit->viewport()->width())
            .arg(edit->viewport()->height())
            .arg(text.width())
            .arg(text.height());
    }
    if (auto* label = qobject_cast<const QLabel*>(w)) {
        if (label->text().isEmpty()) return std::nullopt;
        need = label->wordWrap() ? QSize(0, label->heightForWidth(label->width())) : label->minimumSizeHint();
    } else if (auto* button = qobject_cast<const QAbstractButton*>(w)) {
        if (button->text().isEmpty() && button->icon().isNull()) return std::nullopt;
        need = button->minimumSizeHint();
        if (button->hasHeightForWidth()) need.setHeight(button->heightForWidth(button->width()));
    } else if (auto* combo = qobject_cast<const QComboBox*>(w)) {
        if (dynamic_cast<const ElidedComboBox*>(w)) return std::nullopt;
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.currentText = combo->currentText();
        const QSize text(combo->fontMetrics().horizontalAdvance(option.currentText), combo->fontMetrics().height());
        need = combo->style()->sizeFromContents(QStyle::CT_ComboBox, &option, text, combo);
    } else {
        return std::nullopt;
    }
    if (w->width() >= need.width() && w->height() >= need.height()) return std::nullopt;
    return QString("shows %1×%2 of a text that needs %3×%4")
        .arg(w->width())
        .arg(w->height())
        .arg(need.width())
        .arg(need.height());
}

std::vector<std::string> problems(const QWidget& root) {
    std::vector<std::string> found;
    const auto all = controls(root);
    for (size_t i = 0; i < all.size(); ++i) {
        const QWidget* w = all[i];
        if (auto why = unreachable(w, root)) found.push_back((nameOf(w) + " " + *why).toStdString());
        if (auto why = cutText(w)) found.push_back((nameOf(w) + " " + *why).toStdString());
        const QRect a = shown(w, root);
        for (size_t j = i + 1; j < all.size(); ++j) {
            const QRect both = a & shown(all[j], root);
            if (!both.isEmpty())
                found.push_back((nameOf(w) + " overlaps " + nameOf(all[j])).toStdString());
        }
    }
    return found;
}

struct Case {
    scenes::View view;
    AppLanguage language;
    scenes::Size size;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return scenes::name(info.param.view) + "_" + std::string(info.param.language.id()) + "_" +
           (info.param.size == scenes::Size::small ? std::string("small") : scenes::name(info.param.size));
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (scenes::View view : scenes::allViews)
        for (AppLanguage language : AppLanguage::allCases)
            for (scenes::Size size : scenes::allSizes) cases.push_back({view, language, size});
    return cases;
}

class WindowGeometryTest : public ShellTest, public ::testing::WithParamInterface<Case> {};

TEST_P(WindowGeometryTest, NothingOverlapsHidesOrIsCut) {
    const Case c = GetParam();
    KQConverterApp app;
    AppModel& model = app.model();
    model.setPeers(nullptr);
    model.setLanguage(c.language);
    scenes::stage(model, c.view);
    MainWindow& window = app.window();
    window.show();
    // Time passes on the test's clock, so the debounced renders start; then they finish.
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(std::chrono::seconds(1));
        return scenes::settled(window, model, c.view);
    }));
    ASSERT_TRUE(scenes::layoutsAtRest(window));
    // Fits a 1366 × 768 screen with a panel, whatever the language and the view.
    const QSize room = scenes::availableOn({1366, 768});
    EXPECT_TRUE(window.minimumSize().width() <= room.width() && window.minimumSize().height() <= room.height())
        << window.minimumSize().width() << "×" << window.minimumSize().height();
    const QSize size = scenes::windowSize(c.size, window);
    window.resize(size);
    ASSERT_TRUE(scenes::layoutsAtRest(window));
    EXPECT_TRUE(window.size() == size) << window.width() << "×" << window.height();
    QWidget* sheet = scenes::sheetOf(window, c.view);

    std::ostringstream report;
    for (const std::string& problem : problems(window)) report << "\n  " << problem;
    if (sheet) {
        for (const std::string& problem : problems(*sheet)) report << "\n  sheet " << problem;
        // A sheet stands over the window, centred, and fits in it.
        EXPECT_LE(sheet->width(), window.width());
        EXPECT_LE(sheet->height(), window.height());
        EXPECT_LE((sheet->geometry().center() - window.geometry().center()).manhattanLength(), 2);
    }
    EXPECT_TRUE(report.str().empty()) << report.str();
    scenes::unstage(model);
}

INSTANTIATE_TEST_SUITE_P(Scenes, WindowGeometryTest, ::testing::ValuesIn(allCases()), caseName);

} // namespace
