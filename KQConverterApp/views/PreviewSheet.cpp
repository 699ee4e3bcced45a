/*
 * Shows one frame of a clip before and after conversion, side by side, with controls for what is
 * rendered and how it is viewed. Most controls write their value to the model and ask its previews
 * object for a new render. refresh then copies the model's state back into the widgets, and
 * showPictures switches between the two pictures and a placeholder with progress or an error. Zoom
 * stays out of the model: both canvases share zoom_. The sheet is open as long as the model's
 * showPreview flag says so.
 */
#include "PreviewSheet.hpp"

#include "Controls.hpp"
#include "Follow.hpp"
#include "Icons.hpp"
#include "Looks.hpp"

#include "raw/Estimator.hpp"

#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>

namespace kq {

namespace {


std::string number(const char* format, double value) {
    return formatText(format, std::initializer_list<FormatArg>{value});
}

// The secondary colour is set as a palette role, not as a fixed colour, so the label follows a
// change of palette.
QLabel* caption(QWidget* parent, const QString& name, TextStyle style = TextStyle::caption, bool secondary = true) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setFont(styledFont(label->font(), style));
    if (secondary) useSecondaryColour(label);
    return label;
}

// In the order of the zoom picker's segments, whose index is looked up here: 0 is the fitted view,
// then 1×, 2×, 4× and 8×. The labels set in refresh must keep the same order and count.
constexpr std::array<double, 5> zoomSteps{0, 1, 2, 4, 8};
// The white balance shown when neither the user nor the clip gives one.
constexpr double shotKelvin = 5600;

// An item with automatic settings of its own uses their container, even if that is unset; the
// model's settings count only for items without them. An unset container falls back to the clip's
// own flavor.
bool showsRED(const AppModel& model, const QueueItem& item) {
    const std::optional<RawFlavor> container =
        item.autoSettings ? item.autoSettings->container : model.rawSettings().container;
    return container.value_or(item.clip.flavor) == RawFlavor::r3dne;
}

// Puts the separator between parts only: "a" and "b" give "a · b", and a single part stays as it
// is.
std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : " · ") + part;
    return text;
}

// True only when there is a preview item, so callers may dereference the item after a true result.
bool h265Item(const AppModel& model) { return model.previewItem() && model.previews.previewIsH265(*model.previewItem()); }

// A row of its own that keeps its widgets together when the flow wraps.
QWidget* group(QWidget* parent, std::initializer_list<QWidget*> widgets, int spacing) {
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    // The box becomes the parent of each widget, so hiding the box hides them together, as refresh
    // does with lutGroup_.
    for (QWidget* widget : widgets) {
        widget->setParent(box);
        row->addWidget(widget);
    }
    return box;
}

} // namespace

// A negative byte count is raised to 0 before the cast, as it would turn into a huge unsigned
// number.
std::string PreviewSheet::beforeSub(const AppModel& model, const PreviewResult& result) {
    if (h265Item(model)) return L("preview.h265Before");
    return L("preview.perFrame", {Estimator::format(uint64_t(std::max<int64_t>(0, result.beforeBytes)))});
}

// Three kinds of text: size and bit rate for H.265, notes without a size for a rewrap, and size
// with the ratio for the rest.
std::string PreviewSheet::afterSub(const AppModel& model, const PreviewResult& result) {
    const std::string perFrame =
        L("preview.perFrame", {Estimator::format(uint64_t(std::max<int64_t>(0, result.afterBytes)))});
    const std::optional<QueueItem>& item = model.previewItem();
    if (h265Item(model)) {
        // Bytes per frame to megabits per second: 500,000 bytes × 8 × 25 frames / 1,000,000 gives
        // 100. The item is present here because h265Item was true.
        const double mbps = double(result.afterBytes) * 8 * item->clip.fps / 1'000'000;
        return join({perFrame, L("preview.h265Measured", {number("%.0f", mbps)})});
    }
    const auto viewNote = [](bool red) { return L(red ? "preview.viewRED" : "preview.viewNikon"); };
    if (item && model.previews.previewIsRewrap(*item)) {
        const bool red = model.rewrapTarget() == RawFlavor::r3dne;
        std::vector<std::string> parts{L("preview.rewrapSame"), viewNote(red)};
        // The extra note needs all three: a RED target, an N-RAW source and the exposure matching
        // switched on.
        if (red && item->clip.flavor == RawFlavor::nraw && model.rewrapMatchRedExposure())
            parts.push_back(L("preview.rmdPlus1"));
        return join(parts);
    }
    // At least 1, so a result of no bytes causes no division by zero. With 12,000,000 bytes before
    // and 4,000,000 after, the ratio is 3.0.
    const double divisor = result.afterBytes < 1 ? 1.0 : double(result.afterBytes);
    std::vector<std::string> parts{perFrame,
                                   L("preview.ratio", {number("%.1f", double(result.beforeBytes) / divisor)})};
    if (item) parts.push_back(viewNote(showsRED(model, *item)));
    return join(parts);
}

PreviewSheet::PreviewSheet(AppModel& model, QWidget* parent) : QDialog(parent), model_(model) {
    setObjectName("previewSheet");
    setModal(true);
    // The window places it over itself at its ideal size (sizeHint), or at the
    // window's own size where that is smaller.
    setMinimumSize(900, 540);
    // The key at this moment counts as seen, so the refresh at the end of the constructor
    // schedules no render unless the key has changed.
    seenKey_ = model_.previews.previewKey();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(14, 8, 14, 8);
    header->setSpacing(14);
    name_ = new ElidedLabel(Qt::ElideMiddle, this);
    name_->setObjectName("previewName");
    name_->setFont(styledFont(font(), TextStyle::headline, QFont::Bold));
    after_ = caption(this, "previewAfterLabel");
    busy_ = new Spinner(16, this);
    busy_->setObjectName("previewBusy");
    close_ = new QPushButton(this);
    close_->setObjectName("previewClose");
    // Keeps Return from closing the sheet through an auto-default button.
    close_->setAutoDefault(false);
    connect(close_, &QPushButton::clicked, this, &PreviewSheet::reject);
    header->addWidget(name_, 1);
    header->addWidget(after_);
    header->addStretch();
    header->addWidget(busy_);
    header->addWidget(close_);
    column->addLayout(header);
    column->addWidget(divider(this));

    // Page 0 holds the pictures and page 1 the placeholder. showPictures selects them by index, so
    // the order of the two addWidget calls matters.
    picture_ = new QStackedWidget(this);
    picture_->setObjectName("previewPicture");
    auto* stack = new QWidget(picture_);
    auto* overlay = new QGridLayout(stack);
    overlay->setContentsMargins(8, 8, 8, 8);
    panes_ = new QWidget(stack);
    auto* row = new QHBoxLayout(panes_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    before_ = makePane(panes_);
    converted_ = makePane(panes_);
    before_.sub->setObjectName("beforeSub");
    converted_.sub->setObjectName("afterSub");
    // The effect sits on the panes alone, so they can be dimmed while the spinner above them keeps
    // its full strength.
    dim_ = new QGraphicsOpacityEffect(panes_);
    dim_->setOpacity(1);
    panes_->setGraphicsEffect(dim_);
    staleBusy_ = new Spinner(40, stack);
    staleBusy_->setObjectName("previewStale");
    // Both go into the same grid cell. The spinner was created after the panes under the same
    // parent, so it lies on top.
    overlay->addWidget(panes_, 0, 0);
    overlay->addWidget(staleBusy_, 0, 0, Qt::AlignCenter);
    picture_->addWidget(stack);

    auto* placeholder = new QWidget(picture_);
    auto* centred = new QVBoxLayout(placeholder);
    centred->setSpacing(10);
    centred->addStretch();
    errorSymbol_ = new QLabel(placeholder);
    setSymbol(errorSymbol_, Symbol::warning, systemRed, 20);
    error_ = new QLabel(placeholder);
    error_->setObjectName("previewError");
    error_->setWordWrap(true);
    error_->setAlignment(Qt::AlignCenter);
    setTextColour(error_, systemRed);
    rendering_ = new Spinner(32, placeholder);
    renderingText_ = caption(placeholder, "previewRendering");
    renderingText_->setAlignment(Qt::AlignCenter);
    centred->addWidget(errorSymbol_, 0, Qt::AlignHCenter);
    centred->addWidget(error_);
    centred->addWidget(rendering_, 0, Qt::AlignHCenter);
    centred->addWidget(renderingText_);
    centred->addStretch();
    picture_->addWidget(placeholder);
    column->addWidget(picture_, 1);

    column->addWidget(divider(this));
    column->addWidget(makeWhiteBalance());
    column->addWidget(makeControls());

    // Keeps the picker right when the zoom changes by other means than the picker. A zoom that is
    // none of the steps, such as 3, leaves no segment selected.
    connect(&zoom_, &ZoomState::changed, this, [this] {
        const auto at = std::find(zoomSteps.begin(), zoomSteps.end(), zoom_.zoom());
        zoomPicker_->setSelected(at == zoomSteps.end() ? std::nullopt : std::optional<int>(int(at - zoomSteps.begin())));
    });
    followModel(this, model_, [this] { refresh(); });
    refresh();
}

// The parent must already have a layout, since the pane adds itself to it; the order of calls
// decides which pane stands left. The returned struct only holds pointers, and the widgets belong
// to their Qt parents.
PreviewSheet::Pane PreviewSheet::makePane(QWidget* parent) {
    auto* pane = new QWidget(parent);
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* line = new QHBoxLayout;
    Pane p;
    p.title = new QLabel(pane);
    p.title->setFont(styledFont(font(), TextStyle::caption, QFont::Bold));
    p.sub = caption(pane, {});
    line->addWidget(p.title);
    line->addWidget(p.sub);
    line->addStretch();
    // Every canvas gets the same zoom state, so the two pictures are always seen at the same zoom.
    p.canvas = new ZoomCanvas(zoom_, pane);
    p.canvas->setBackdrop(6);
    column->addLayout(line);
    column->addWidget(p.canvas, 1);
    parent->layout()->addWidget(pane);
    return p;
}

QWidget* PreviewSheet::makeWhiteBalance() {
    wbRow_ = new QWidget(this);
    wbRow_->setObjectName("previewWB");
    auto* row = new FlowLayout(wbRow_, 12, 6);
    row->setContentsMargins(14, 8, 14, 0);
    wbTitle_ = new QLabel(wbRow_);
    wbTitle_->setFont(styledFont(font(), TextStyle::caption, QFont::Bold));
    tempTitle_ = caption(wbRow_, {}, TextStyle::caption, false);
    kelvin_ = new QSlider(Qt::Horizontal, wbRow_);
    kelvin_->setObjectName("previewKelvin");
    kelvin_->setFixedWidth(260);
    // The slider counts in steps, not kelvin: it runs from 34 to 200, and position 112 stands for
    // 5600 K. setKelvin gets the position times 50, and refresh divides by 50 again.
    kelvin_->setRange(1700 / 50, 10000 / 50);  // steps of 50 K
    kelvinText_ = caption(wbRow_, "previewKelvinText", TextStyle::caption, false);
    kelvinText_->setFixedWidth(60);
    tintTitle_ = caption(wbRow_, {}, TextStyle::caption, false);
    tint_ = new QSlider(Qt::Horizontal, wbRow_);
    tint_->setObjectName("previewTint");
    tint_->setFixedWidth(200);
    tint_->setRange(-100, 100);
    tintText_ = caption(wbRow_, "previewTintText", TextStyle::caption, false);
    tintText_->setFixedWidth(36);
    asShot_ = new QPushButton(wbRow_);
    asShot_->setObjectName("previewAsShot");
    asShot_->setAutoDefault(false);
    for (QLabel* digits : {kelvinText_, tintText_}) {
        QFont font = digits->font();
        font.setFamily("monospace");
        digits->setFont(font);
    }
    row->addWidget(wbTitle_);
    row->addWidget(group(wbRow_, {tempTitle_, kelvin_, kelvinText_}, 12));
    row->addWidget(group(wbRow_, {tintTitle_, tint_, tintText_}, 12));
    row->addWidget(asShot_);

    // Each step of a drag is stored in the model, but the direct call to render waits until the
    // handle is released.
    connect(kelvin_, &QSlider::valueChanged, this, [this](int v) { setKelvin(v * 50.0); });
    connect(tint_, &QSlider::valueChanged, this, [this](int v) { setTint(v); });
    for (QSlider* slider : {kelvin_, tint_})
        connect(slider, &QSlider::sliderReleased, this, [this] { model_.previews.renderPreview(); });
    connect(asShot_, &QPushButton::clicked, this, [this] {
        if (!model_.previewItem()) return;
        // The outer optional holds a value, and that value is an empty optional: the setting is to
        // be cleared. That differs from the plain nullopt which setKelvin and setTint pass for the
        // setting they do not touch.
        const std::optional<std::optional<double>> clear(std::in_place);
        model_.setWB({model_.previewItem()->id()}, clear, clear);
        model_.previews.renderPreview();
    });
    return wbRow_;
}

// Passes nullopt for the tint, so only the temperature is given; setTint does the reverse. Without
// a preview item both do nothing.
void PreviewSheet::setKelvin(double kelvin) {
    if (model_.previewItem()) model_.setWB({model_.previewItem()->id()}, kelvin, std::nullopt);
}

void PreviewSheet::setTint(double tint) {
    if (model_.previewItem()) model_.setWB({model_.previewItem()->id()}, std::nullopt, tint);
}

QWidget* PreviewSheet::makeControls() {
    // One row where the sheet is wide enough, else as many as it takes.
    auto* controls = new QWidget(this);
    auto* row = new FlowLayout(controls, 18, 8);
    row->setContentsMargins(14, 8, 14, 8);

    frame_ = new Stepper(controls);
    frame_->setObjectName("previewFrame");
    // The stepper works with frame indexes from 0; only the text made in refresh adds 1.
    connect(frame_, &Stepper::changed, this, [this](double v) {
        model_.previewFrame.set(int(v));
        model_.previews.renderPreview();
    });
    exposure_ = new Stepper(controls);
    exposure_->setObjectName("previewExposure");
    exposure_->setRange(-3, 3, 0.5);
    connect(exposure_, &Stepper::changed, this, [this](double v) {
        model_.previewEV.set(v);
        model_.previews.renderPreview();
    });
    look_ = new SegmentedPicker(controls);
    look_->setObjectName("previewLook");
    look_->setMinimumWidth(260);
    // Segment 1 is Rec.709 and segment 0 is Log, the same order in which refresh names and selects
    // them.
    connect(look_, &SegmentedPicker::picked, this, [this](int i) {
        model_.previewLook.set(i == 1 ? PreviewLook::rec709 : PreviewLook::log);
        model_.previews.renderPreview();
    });
    lutTitle_ = new QLabel(controls);
    lut_ = new ElidedComboBox(controls);
    lut_->setObjectName("previewLUT");
    lut_->setFixedWidth(330);
    // activated fires only when the user picks an entry, not when refresh sets the index. Entry 0
    // means no LUT, so entry 3 is luts[2]; an index beyond the list also gives no LUT.
    connect(lut_, &QComboBox::activated, this, [this](int i) {
        const std::vector<Path>& luts = model_.previewLUTs();
        model_.setPreviewLUT(i >= 1 && size_t(i) <= luts.size() ? std::optional<Path>(luts[size_t(i - 1)])
                                                                : std::nullopt);
        model_.previews.renderPreview();
    });
    addLUT_ = new QToolButton(controls);
    addLUT_->setObjectName("previewAddLUT");
    addLUT_->setIcon(symbolIcon(Symbol::plus, textColour(this), 12));
    connect(addLUT_, &QToolButton::clicked, this,
            [this] { model_.importLUTs(model_.peers().chooseLUTs(L("preview.lutAdd"))); });
    zoomTitle_ = caption(controls, {});
    zoomPicker_ = new SegmentedPicker(controls);
    zoomPicker_->setObjectName("previewZoom");
    zoomPicker_->setMinimumWidth(300);
    connect(zoomPicker_, &SegmentedPicker::picked, this, [this](int i) { zoom_.setZoom(zoomSteps.at(size_t(i))); });
    dragHint_ = caption(controls, {}, TextStyle::caption2);

    row->addWidget(frame_);
    row->addWidget(exposure_);
    row->addWidget(look_);
    lutGroup_ = group(controls, {lutTitle_, lut_, addLUT_}, 6);
    row->addWidget(lutGroup_);
    row->addStretch();
    row->addWidget(group(controls, {zoomTitle_, zoomPicker_, dragHint_}, 8));
    return controls;
}

// Escape and the Close button both end here. The model's flag is cleared as well, or the model
// would still hold the sheet to be open.
void PreviewSheet::reject() {
    model_.showPreview.set(false);
    QDialog::reject();
}

bool PreviewSheet::isH265() const { return h265Item(model_); }

// Brings each widget in line with the model. It runs on model changes, so setting a widget here
// must not be mistaken for input by the user; the sliders and the LUT list are therefore filled
// with their signals blocked.
void PreviewSheet::refresh() {
    if (!model_.showPreview()) {
        // The flag was cleared elsewhere, so the sheet closes through done directly, without going
        // through reject and clearing it again.
        if (isVisible()) done(QDialog::Rejected);
        return;
    }
    const std::string key = model_.previews.previewKey();
    // A render is scheduled only when the key differs from the last one seen. Storing the new key
    // first keeps a refresh that follows from scheduling the same render twice.
    if (key != seenKey_) {
        seenKey_ = key;
        model_.previews.schedulePreview(0.3);
    }
    const std::optional<QueueItem>& item = model_.previewItem();
    const bool busy = model_.previewBusy();
    const bool h265 = isH265();
    const H265Settings& settings = model_.h265();

    name_->setText(item ? qs(item->clip.url.filename().string()) : QString());
    after_->setVisible(item.has_value());
    if (item) after_->setText(qs(model_.afterLabel(*item)));
    busy_->setVisible(busy);
    close_->setText(qs(L("lic.close")));
    showPictures();

    // White balance of the clip's H.265 export.
    wbRow_->setVisible(h265);
    if (h265) {
        const auto stored = model_.h265WB().find(item->id());
        const ClipWB wb = stored == model_.h265WB().end() ? ClipWB{} : stored->second;
        // The user's own value comes first, then the one recorded in the clip, then the default.
        const double kelvin = wb.kelvin.value_or(item->clip.whiteBalanceK ? double(*item->clip.whiteBalanceK)
                                                                          : shotKelvin);
        const double tint = wb.tint.value_or(0);
        wbTitle_->setText(qs(L("h265.wb")));
        tempTitle_->setText(qs(L("h265.temp")));
        tintTitle_->setText(qs(L("h265.tint")));
        asShot_->setText(qs(L("h265.asShot")));
        // A slider under the user's hand is left alone. Otherwise it is set with signals blocked,
        // since valueChanged would store the rounded position as the user's choice: a clip at 5630
        // K gives position 113, which would come back as 5650 K. The text beside it shows the
        // exact 5630.
        if (!kelvin_->isSliderDown()) {
            const QSignalBlocker quiet(kelvin_);
            kelvin_->setValue(int(std::lround(kelvin / 50)));
        }
        if (!tint_->isSliderDown()) {
            const QSignalBlocker quiet(tint_);
            tint_->setValue(int(std::lround(tint)));
        }
        kelvinText_->setText(QString::number(std::lround(kelvin)) + " K");
        tintText_->setText(qs(number("%+.0f", tint)));
        // Tests whether a value is stored, not whether it is zero, so a tint set to 0 by hand can
        // still be reset.
        asShot_->setEnabled(wb.kelvin || wb.tint);
    }

    // Frame and viewing exposure.
    frame_->setVisible(item.has_value());
    if (item) {
        const int frames = item->clip.frameCount;
        frame_->setText(qs(L("preview.frame", {model_.previewFrame() + 1, frames})));
        // A step is a twentieth of the clip: 240 frames give steps of 12. Below 20 frames the
        // whole-number division would give 0, so the step is 1. The upper end stays at 0 for a
        // clip without frames.
        frame_->setRange(0, std::max(0, frames - 1), frames < 20 ? 1 : frames / 20);
        frame_->setValue(model_.previewFrame());
    }
    exposure_->setText(qs(L("preview.exposure", {number("%+.1f", model_.previewEV())})));
    exposure_->setValue(model_.previewEV());

    // Look and LUT.
    const bool lookShown = !(h265 && settings.colorSpace == OutputColorSpace::rec709);
    look_->setVisible(lookShown);
    look_->setSegments({qs(L("preview.lookLog")), "Rec.709"});
    look_->setSelected(model_.previewLook() == PreviewLook::rec709 ? 1 : 0);
    // A LUT is offered only with the Rec.709 look, and for an H.265 clip only when its output is
    // N-Log.
    const bool lutShown = lookShown && model_.previewLook() == PreviewLook::rec709 &&
                          (!h265 || settings.colorSpace == OutputColorSpace::nlog);
    lutGroup_->setVisible(lutShown);
    lutTitle_->setText(qs(L("preview.lut")));
    lut_->setToolTip(qs(L("preview.lutHelp")));
    addLUT_->setToolTip(qs(L("preview.lutAdd")));
    QStringList entries{qs(L("preview.lutNone"))};
    for (const Path& url : model_.previewLUTs()) entries << qs(url.stem().string());
    QStringList current;
    for (int i = 0; i < lut_->count(); ++i) current << lut_->itemText(i);
    // Lives to the end of the method, so refilling the list and setting the index below send no
    // signals.
    const QSignalBlocker quiet(lut_);
    // The list is rebuilt only when its texts changed, so the frequent refreshes do not disturb
    // it.
    if (current != entries) {
        lut_->clear();
        lut_->addItems(entries);
    }
    const std::vector<Path>& luts = model_.previewLUTs();
    const auto chosen = model_.previewLUT() ? std::find(luts.begin(), luts.end(), *model_.previewLUT()) : luts.end();
    // Shifted by one for the entry without a LUT, which is also selected when the chosen file is
    // not in the list.
    lut_->setCurrentIndex(chosen == luts.end() ? 0 : int(chosen - luts.begin()) + 1);

    // Locked while a preview is being made. Zoom, white balance and Close are not in this list and
    // stay usable.
    for (QWidget* control : std::initializer_list<QWidget*>{frame_, exposure_, look_, lut_, addLUT_})
        control->setEnabled(!busy);

    zoomTitle_->setText(qs(L("preview.zoom")));
    zoomPicker_->setSegments({qs(L("preview.fit")), "1×", "2×", "4×", "8×"});
    const auto at = std::find(zoomSteps.begin(), zoomSteps.end(), zoom_.zoom());
    zoomPicker_->setSelected(at == zoomSteps.end() ? std::nullopt : std::optional<int>(int(at - zoomSteps.begin())));
    dragHint_->setText(qs(L("preview.dragHint")));
}

// Without a result the placeholder shows either the error or the progress spinner, never both.
// With a result the pictures stay up even when stale, dimmed and marked as updating, until the new
// ones arrive.
void PreviewSheet::showPictures() {
    const std::optional<PreviewResult>& result = model_.preview();
    if (!result) {
        picture_->setCurrentIndex(1);
        const std::optional<std::string>& error = model_.previewError();
        error_->setVisible(error.has_value());
        errorSymbol_->setVisible(error.has_value());
        if (error) error_->setText(qs(*error));
        rendering_->setVisible(!error);
        renderingText_->setVisible(!error);
        renderingText_->setText(qs(L("preview.rendering")));
        // Emptying the canvases also makes the test for a missing image below succeed, so the next
        // result is shown even if its buffers have the addresses of the old ones.
        before_.canvas->setImage({}, {});
        converted_.canvas->setImage({}, {});
        return;
    }
    picture_->setCurrentIndex(0);
    const bool stale = model_.previews.previewIsStale();
    // A new result always arrives in new buffers; the same buffers need no new images.
    if (before_.canvas->image().isNull() || result->before.pixels.data() != shownBefore_ ||
        result->after.pixels.data() != shownAfter_) {
        // The addresses are kept only for comparison with the next result and are not read
        // through.
        shownBefore_ = result->before.pixels.data();
        shownAfter_ = result->after.pixels.data();
        // Both canvases get the size of the picture before conversion as their reference, even if
        // the converted one has other dimensions.
        const QSize reference(result->before.width, result->before.height);
        before_.canvas->setImage(toQImage(result->before), reference);
        converted_.canvas->setImage(toQImage(result->after), reference);
    }
    before_.title->setText(qs(L("preview.before")));
    converted_.title->setText(qs(L("preview.after")));
    before_.sub->setText(qs(stale ? L("preview.updating") : beforeSub(model_, *result)));
    converted_.sub->setText(qs(stale ? L("preview.updating") : afterSub(model_, *result)));
    staleBusy_->setVisible(stale);
    const double opacity = stale ? 0.45 : 1.0;
    // Refreshes may come while a fade is running; dimTarget_ holds where it is heading, so a
    // second fade to the same value is not started.
    if (dim_->opacity() != opacity && opacity != dimTarget_) {
        dimTarget_ = opacity;
        // No start value is set, so the fade begins at the current opacity, and the animation
        // deletes itself when it ends.
        auto* fade = new QPropertyAnimation(dim_, "opacity", this);
        fade->setDuration(150);
        fade->setEasingCurve(QEasingCurve::OutCubic);
        fade->setEndValue(opacity);
        fade->start(QAbstractAnimation::DeleteWhenStopped);
    }
}

} // namespace kq
