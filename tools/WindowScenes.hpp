#pragma once
// The main window in the states a user meets, for the screenshots of
// scripts/screens and for the tests of the window's geometry: every work mode,
// both batch dashboards and both sheets, filled with the longest texts the
// window has to hold (a long clip name, automatic steps, a long log line).
#include "AppModel.hpp"
#include "KQConverterApp.hpp"

#include <QSize>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace kq::scenes {

enum class View { raw, h265, rewrap, running, done, preview, language };
inline constexpr std::array<View, 7> allViews{View::raw,  View::h265,    View::rewrap,  View::running,
                                              View::done, View::preview, View::language};
std::string name(View view);

// The sizes the window really has: as it opens on a 1600 × 1000 screen, as it
// opens on a 1366 × 768 screen, and the smallest it can be made.
enum class Size { opening, small, minimum };
inline constexpr std::array<Size, 3> allSizes{Size::opening, Size::small, Size::minimum};
std::string name(Size size);
// The area a window manager gives a window on a screen of that size: less a
// panel of 32 and a title bar of 30.
QSize availableOn(QSize screen);
// The minimum is the shown window's own, which its layout sets.
QSize windowSize(Size size, const MainWindow& window);

// The clip the queue's first row shows: long enough to be shortened anywhere.
inline constexpr const char* longClipName =
    "A001_C0042_20250611_CLOUD_STUDIO_INTERVIEW_TAKE_3_WITH_A_NAME_MUCH_LONGER_THAN_ANY_COLUMN.NEV";

struct Options {
    // Renders the previews and the viewer; without one, a synthetic picture.
    PreviewRenderer::Render renderer;
    // The clip of the queue's first row, in place of one that is not on disk.
    std::optional<ClipInfo> firstClip;
};
// Fills the model for the view: queue, watch entries, log, update, and the
// view's own state (mode, run, summary or sheet).
void stage(AppModel& model, View view, const Options& options = {});
// Ends what stage started (a running batch) before the model goes.
void unstage(AppModel& model);

// Lets the window's layouts finish: a change of size passes down through the
// panes and their scroll areas over several turns of the event loop. Returns
// false when they do not come to rest.
bool layoutsAtRest(QWidget& window);

// The sheet the view shows over the main window; none for the other views.
QWidget* sheetOf(const MainWindow& window, View view);
// The window shows the view, and everything it asked to render is drawn (the
// viewer waits while a batch runs).
bool settled(const MainWindow& window, const AppModel& model, View view);

} // namespace kq::scenes
