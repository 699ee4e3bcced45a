/*
 * Builds the scrolling pane of H.265 settings and keeps it in step with the model. The controls
 * are created once, in two columns, and texts_ collects a closure for the texts that depend on the
 * language. A user's action writes to the model, the model announces the change, and followModel
 * then runs refresh(), which reruns the closures and copies the settings back into the controls.
 * That way back must not count as user input, so sliders are set with their signals blocked and
 * other handlers listen to signals that Qt sends for user actions alone.
 */
#include "H265View.hpp"

#include "Brand.hpp"
#include "Controls.hpp"
#include "Follow.hpp"
#include "LogView.hpp"
#include "Looks.hpp"
#include "UpscaleNote.hpp"

#include "develop/Decoder.hpp"
#include "develop/Lut3D.hpp"
#include "raw/Profiles.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace kq {

namespace {

// A text and its controls, which go on a line of their own where the column is narrow.
FlowLayout* flowRow() { return new FlowLayout(nullptr, 8, 6); }

// The row has no parent yet; it gets one when the caller adds it to a layout or sets it on a
// widget.
QHBoxLayout* makeRow(int spacing = 8) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

// A picker whose segments are named "<prefix>.<id>", so that tests find them.
SegmentedPicker* namedPicker(const QString& prefix, const std::vector<std::string>& ids) {
    auto* picker = new SegmentedPicker;
    // The segments must exist before they can be named, so they start with empty texts, and the
    // caller sets the labels afterwards.
    picker->setSegments(QStringList(qsizetype(ids.size()), QString()));
    for (size_t i = 0; i < ids.size(); ++i) picker->segment(int(i))->setObjectName(prefix + "." + qs(ids[i]));
    return picker;
}

// The position in these arrays is the segment's index in the picker. The handlers look the value
// up by index and refresh() finds the index with indexOf, so names and labels must be listed in
// the same order.
constexpr std::array<OutputColorSpace, 3> colorSpaces{OutputColorSpace::log3g10, OutputColorSpace::nlog,
                                                      OutputColorSpace::rec709};
constexpr std::array<HighlightRolloff, 5> rolloffs{HighlightRolloff::none, HighlightRolloff::hard,
                                                   HighlightRolloff::medium, HighlightRolloff::soft,
                                                   HighlightRolloff::verySoft};
constexpr std::array<FilmicContrast, 4> contrasts{FilmicContrast::none, FilmicContrast::low, FilmicContrast::medium,
                                                  FilmicContrast::high};

// A value missing from the array gives N, one past the last valid index.
template <typename T, size_t N>
int indexOf(const std::array<T, N>& cases, T value) {
    return int(std::find(cases.begin(), cases.end(), value) - cases.begin());
}

// Writes the shortest text that reads back as the same number, in the user's locale: 12.5 appears
// as "12,5" where the comma is the decimal sign. commitBitrate() reads the field with the same
// locale.
QString formatMbps(double value) { return QLocale().toString(value, 'g', QLocale::FloatingPointShortest); }

} // namespace

// ----- SliderRow -----

H265View::SliderRow::SliderRow(const QString& name, double low, double high, double step, std::string format,
                               QWidget* parent)
    : QWidget(parent), low_(low), step_(step), format_(std::move(format)), label_(new QLabel(this)),
      slider_(new QSlider(Qt::Horizontal, this)), value_(new QLabel(this)) {
    setObjectName(name);
    auto* row = makeRow();
    setLayout(row);
    label_->setFixedWidth(150);
    label_->setWordWrap(true);  // a longer name takes two lines, never more width
    value_->setFixedWidth(64);
    value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value_->setObjectName(name + ".value");
    slider_->setObjectName(name + ".slider");
    // QSlider knows whole numbers only, so its positions count steps from the low end.
    // Temperature, 1700 to 10000 by 50, gets positions 0 to 166. Rounding absorbs the binary error
    // of steps such as 0.1.
    slider_->setRange(0, int(std::lround((high - low) / step)));
    slider_->setSingleStep(1);
    // A page is a tenth of the range, 16 positions for temperature, and at least 1, so that a very
    // short range can still be paged through.
    slider_->setPageStep(std::max(1, slider_->maximum() / 10));
    row->addWidget(label_, 0, Qt::AlignVCenter);
    row->addWidget(slider_, 1, Qt::AlignVCenter);
    row->addWidget(value_, 0, Qt::AlignVCenter);
    // Runs when the user moves the slider, but not from display(), which blocks the signal. The
    // value text is therefore set in both places.
    connect(slider_, &QSlider::valueChanged, this, [this](int position) {
        const double value = valueAt(position);
        value_->setText(qs(formatText(format_, std::array<FormatArg, 1>{value})));
        if (onMove) onMove(value);
    });
}

// Turns a slider position into the value it stands for. With a low end of -2 and a step of 0.1,
// position 5 gives -20 + 5 = -15 steps, divided by 10: -1.5. With 1700 and 50, position 78 gives
// 34 + 78 = 112 steps, times 50: 5600. The low end must be a multiple of the step, and a step
// below 1 must divide 1 evenly, or the rounding shifts the values.
double H265View::SliderRow::valueAt(int position) const {
    // Counted in whole steps so that decimal steps give the decimal values
    // (-1.5, not -1.5000000000000002).
    const double steps = std::round(low_ / step_) + position;
    return step_ < 1 ? steps / std::round(1 / step_) : steps * step_;
}

void H265View::SliderRow::setLabel(const QString& text) { label_->setText(text); }

// Shows a value from the model without reporting it as a move. If the signal got through, onMove
// would write the value back rounded to a whole step.
void H265View::SliderRow::display(double value) {
    {
        const QSignalBlocker quiet(slider_);
        slider_->setValue(int(std::lround((value - low_) / step_)));
    }
    // The text shows the exact value even where the slider can't: 5625 K reads as 5625 while the
    // slider rests on position 79, which stands for 5650.
    value_->setText(qs(formatText(format_, std::array<FormatArg, 1>{value})));
}

// ----- WhiteBalanceSection -----

H265View::WhiteBalanceSection::WhiteBalanceSection(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), heading_(new SectionLabel), targetsNote_(makeNote()),
      temperature_(new SliderRow("temperature", 1700, 10000, 50, "%.0f K")),
      tint_(new SliderRow("tint", -100, 100, 1, "%+.0f")), asShot_(new QPushButton), sourceNote_(makeNote()) {
    setObjectName("whiteBalance");
    targetsNote_->setObjectName("wbTargets");
    asShot_->setObjectName("asShot");
    sourceNote_->setObjectName("wbSource");
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(10);
    rows->addWidget(heading_);
    rows->addWidget(targetsNote_);
    rows->addWidget(temperature_);
    rows->addWidget(tint_);
    auto* reset = makeRow();
    reset->addWidget(asShot_, 0, Qt::AlignVCenter);
    reset->addWidget(sourceNote_, 1, Qt::AlignVCenter);
    rows->addLayout(reset);

    // The two layers of optional say different things: the outer one whether this half of the
    // white balance is passed at all, the inner one its value. Moving one slider passes nothing
    // for the other half.
    const auto set = [](double value) { return std::make_optional(std::make_optional(value)); };
    temperature_->onMove = [this, set](double kelvin) { model_.setWB(targets(), set(kelvin), std::nullopt); };
    tint_->onMove = [this, set](double tint) { model_.setWB(targets(), std::nullopt, set(tint)); };
    connect(asShot_, &QPushButton::clicked, this, [this] {
        // The outer layer is filled and the inner one empty, which asks for the custom value to be
        // removed rather than left alone. Temperature and tint go together.
        const auto clear = std::make_optional(std::optional<double>());
        model_.setWB(targets(), clear, clear);
    });
}

// Collects the clips a change applies to at the moment of the change, so the handlers follow the
// current selection and keep no list of their own.
std::vector<Path> H265View::WhiteBalanceSection::targets() const {
    std::vector<Path> urls;
    for (const QueueItem& item : model_.selectedItems()) urls.push_back(item.clip.url);
    return urls;
}

void H265View::WhiteBalanceSection::refresh() {
    const std::vector<QueueItem> items = model_.selectedItems();
    const auto& wb = model_.h265WB();
    heading_->setHeading(qs(L("h265.wb")));
    temperature_->setLabel(qs(L("h265.temp")));
    tint_->setLabel(qs(L("h265.tint")));
    asShot_->setText(qs(L("h265.asShot")));

    // One clip is named in the note. For several, the note tells a selection from the case where
    // nothing is selected and the items stand for all clips.
    const int count = int(items.size());
    if (items.empty()) targetsNote_->setText(qs(L("h265.wbNoClips")));
    else if (count == 1) targetsNote_->setText(qs(L("h265.wbFor", {items[0].clip.url.filename().string()})));
    else if (!model_.selection().empty()) targetsNote_->setText(qs(L("h265.wbForSel", {count})));
    else targetsNote_->setText(qs(L("h265.wbForAll", {count})));

    std::optional<ClipWB> entry;
    // Shown when there is no clip or the first clip carries no white balance of its own.
    double asShotKelvin = 5600;
    if (!items.empty()) {
        // With several clips the sliders show the first one's values, although a move changes them
        // all.
        if (auto it = wb.find(items[0].clip.url); it != wb.end()) entry = it->second;
        if (items[0].clip.whiteBalanceK) asShotKelvin = *items[0].clip.whiteBalanceK;
    }
    // Temperature and tint fall back separately: an entry with a tint of 10 and no temperature
    // shows the as-shot temperature beside +10.
    temperature_->display(entry && entry->kelvin ? *entry->kelvin : asShotKelvin);
    tint_->display(entry && entry->tint ? *entry->tint : 0.0);
    // Without clips targets() is empty and a move would have nothing to change.
    temperature_->setEnabled(!items.empty());
    tint_->setEnabled(!items.empty());

    const bool anyCustom =
        std::any_of(items.begin(), items.end(), [&](const QueueItem& item) { return wb.count(item.clip.url) > 0; });
    // The button looks at all the clips and the note beside it at the first one. It can thus be
    // enabled while the note still says as shot, when a later clip has a custom value.
    asShot_->setEnabled(anyCustom);
    const bool custom = entry && (entry->kelvin || entry->tint);
    sourceNote_->setText(qs(L(custom ? "h265.wbCustom" : "h265.wbShot")));
}

// ----- H265View -----

std::function<std::optional<std::string>()> H265View::decoderProblem = []() -> std::optional<std::string> {
    // No text means that the decoder is available. Any other answer is shown by refresh() as the
    // warning in the encoder section.
    if (DecoderRegistry::isAvailable()) return std::nullopt;
    return DecoderRegistry::availabilityNote();
};

H265View::H265View(AppModel& model, QWidget* parent) : QScrollArea(parent), model_(model) {
    setObjectName("H265View");
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The bar keeps its width reserved, so the content stays equally wide when rows are shown or
    // hidden and its height changes.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    auto* content = new QWidget;
    auto* page = new QVBoxLayout(content);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    auto* settings = new QWidget;
    // C++ leaves open which of the two builders runs first. Neither may use controls made by the
    // other, and the closures in texts_ must not depend on their order.
    auto* columns = new ColumnsLayout(buildLeftColumn(), buildRightColumn(), settings);
    columns->setContentsMargins(24, 24, 24, 24);
    page->addWidget(settings);
    auto* logView = new LogView(model_, content);
    auto* logInset = new QVBoxLayout;
    logInset->setContentsMargins(24, 0, 24, 24);
    logInset->addWidget(logView);
    page->addLayout(logInset);
    page->addStretch(1);
    setWidget(content);

    followModel(this, model_, [this] { refresh(); });
    // Touches controls from both columns, so it has to come after they are built. It also gives
    // the controls their first texts and values.
    refresh();
}

// Adds a headed group to a column and returns the layout for its rows, whose parent widget is the
// group's box. The closure keeps the pointer titleKey, not a copy of the text, so callers must
// pass a string literal or something that lives as long.
QVBoxLayout* H265View::section(QVBoxLayout* column, const char* titleKey, int spacing) {
    auto* box = new QWidget;
    box->setObjectName(titleKey);
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(spacing);
    auto* heading = new SectionLabel;
    rows->addWidget(heading);
    texts_.push_back([heading, titleKey] { heading->setHeading(qs(L(titleKey))); });
    column->addWidget(box);
    return rows;
}

// Creates a note that is empty until the next refresh() runs its closure. The key is kept as a
// pointer, as in section().
QLabel* H265View::note(const char* key) {
    QLabel* label = makeNote();
    texts_.push_back([label, key] { label->setText(qs(L(key))); });
    return label;
}

QLabel* H265View::rowLabel(const char* key) {
    auto* label = new QLabel;
    label->setFixedWidth(150);
    label->setWordWrap(true);
    texts_.push_back([label, key] { label->setText(qs(L(key))); });
    return label;
}

// Ties a slider to one number in the settings, named by a pointer to member: a move writes that
// field through the model. The way back is not set up here, so refresh() needs a display() call
// for any row added.
H265View::SliderRow* H265View::sliderRow(QVBoxLayout* rows, const char* key, const char* name, double low,
                                         double high, double step, const char* format,
                                         double H265Settings::*field) {
    auto* row = new SliderRow(name, low, high, step, format);
    row->onMove = [this, field](double value) { model_.h265.edit().*field = value; };
    texts_.push_back([row, key] { row->setLabel(qs(L(key))); });
    rows->addWidget(row);
    return row;
}

// The bit-rate field reports its editing finished when it loses focus while the
// pane's children are destroyed, after the pane itself is gone.
H265View::~H265View() { bitrate_->disconnect(this); }

QWidget* H265View::buildLeftColumn() {
    auto* column = new QWidget;
    auto* sections = new QVBoxLayout(column);
    sections->setContentsMargins(0, 0, 0, 0);
    sections->setSpacing(22);

    // Profiles.
    QVBoxLayout* rows = section(sections, "raw.profiles", 8);
    loadProfile_ = new QToolButton;
    loadProfile_->setObjectName("loadProfile");
    loadProfile_->setPopupMode(QToolButton::InstantPopup);
    loadProfile_->setFixedWidth(160);
    // A tool button does not take ownership of its menu, so the button is passed as the menu's
    // parent.
    loadProfile_->setMenu(new QMenu(loadProfile_));
    // The submenu is made once and used again by refreshProfiles(), which empties and refills it.
    deleteProfile_ = new QMenu(loadProfile_->menu());
    deleteProfile_->setObjectName("deleteProfile");
    profileName_ = new QLineEdit;
    profileName_->setObjectName("profileName");
    profileName_->setFixedWidth(220);
    saveProfile_ = new QPushButton;
    saveProfile_->setObjectName("saveProfile");
    texts_.push_back([this] {
        loadProfile_->setText(qs(L("raw.loadProfile")));
        profileName_->setPlaceholderText(qs(L("raw.newProfileName")));
        saveProfile_->setText(qs(L("raw.saveProfile")));
        saveProfile_->setToolTip(qs(L("profile.defaultHelp")));
    });
    // textEdited is sent for typing but not for setText(), so the text that refresh() puts in does
    // not come back to the model as an edit.
    connect(profileName_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.newH265ProfileName.set(text.toStdString()); });
    connect(saveProfile_, &QPushButton::clicked, this, [this] { model_.saveH265Profile(); });
    FlowLayout* row = flowRow();
    row->addWidget(loadProfile_);
    row->addWidget(profileName_);
    row->addWidget(saveProfile_);
    rows->addLayout(row);
    rows->addWidget(note("h265.profileNote"));

    // Encoder.
    rows = section(sections, "h265.encoder", 8);
    rows->addWidget(note("h265.encoderNote"));
    decoderWarning_ = new SymbolLabel(styledFont(font(), TextStyle::caption), true);
    decoderWarning_->setObjectName("decoderWarning");
    rows->addWidget(decoderWarning_);

    // Quality.
    rows = section(sections, "h265.quality", 8);
    bitrate_ = new QLineEdit;
    bitrate_->setObjectName("bitrate");
    bitrate_->setFixedWidth(64);
    // Sent on Return and when the field loses focus. Nothing restricts the typing itself;
    // commitBitrate() judges the finished text.
    connect(bitrate_, &QLineEdit::editingFinished, this, [this] { commitBitrate(); });
    row = flowRow();
    row->addWidget(rowLabel("h265.bitrate"));
    row->addWidget(bitrate_);
    row->addWidget(new QLabel(QStringLiteral("Mbps")));
    rows->addLayout(row);
    rows->addWidget(note("h265.bitrateNote"));

    // Audio: absent means the original audio.
    rows = section(sections, "audio.title", 8);
    std::vector<std::string> ids;
    for (H265Audio audio : h265AudioCases) ids.emplace_back(rawValue(audio));
    audio_ = namedPicker("audio", ids);
    connect(audio_, &SegmentedPicker::picked, this, [this](int index) {
        const H265Audio audio = h265AudioCases[size_t(index)];
        // Choosing the original audio clears the setting, and refresh() turns the absent value
        // back into the segment for the original.
        model_.h265.edit().audio = audio == H265Audio::original ? std::nullopt : std::make_optional(audio);
    });
    // The labels depend on the language, so they are set again at each refresh and not just when
    // the picker is made.
    texts_.push_back([this] {
        QStringList labels;
        for (H265Audio audio : h265AudioCases) labels.push_back(qs(label(audio)));
        audio_->setSegments(labels);
    });
    rows->addWidget(audio_);
    rows->addWidget(note("audio.note"));

    // Resolution.
    rows = section(sections, "h265.resolution", 8);
    ids.clear();
    QStringList labels;
    for (OutputResolution resolution : OutputResolution::allCases) {
        ids.emplace_back(resolution.rawValue());
        labels.push_back(qs(resolution.label()));
    }
    resolution_ = namedPicker("resolution", ids);
    // These labels are set once. A label that changes with the language would need a closure in
    // texts_, as the audio picker has.
    resolution_->setSegments(labels);
    connect(resolution_, &SegmentedPicker::picked, this, [this](int index) {
        model_.h265.edit().resolution = OutputResolution::allCases[size_t(index)];
    });
    rows->addWidget(resolution_);
    // The note is handed a function rather than a value, so it can ask for the resolution in force
    // at the time.
    rows->addWidget(new UpscaleNote(model_, [this] { return model_.h265().resolution; }));

    // Colour space and look.
    rows = section(sections, "h265.colorSpace", 8);
    colorSection_ = rows->parentWidget();
    // Lets eventFilter() notice when this section appears and look for LUT files again.
    colorSection_->installEventFilter(this);
    ids.clear();
    labels.clear();
    for (OutputColorSpace space : colorSpaces) {
        ids.emplace_back(rawValue(space));
        labels.push_back(qs(label(space)));
    }
    colorSpace_ = namedPicker("colorSpace", ids);
    colorSpace_->setSegments(labels);
    connect(colorSpace_, &SegmentedPicker::picked, this, [this](int index) { model_.h265.edit().colorSpace = colorSpaces[size_t(index)]; });
    rows->addWidget(colorSpace_);
    lookNo_ = note("h265.lookNo");
    lookNo_->setObjectName("lookNo");
    rows->addWidget(lookNo_);

    lookRow_ = new QWidget;
    lookRow_->setObjectName("lookRow");
    look_ = new ElidedComboBox;
    look_->setObjectName("look");
    look_->setMaximumWidth(280);
    // activated is sent for a choice by the user and not when refreshLooks() refills the list or
    // moves its index, so a refresh cannot overwrite the stored look.
    connect(look_, &QComboBox::activated, this, [this](int index) {
        // The entry for the built-in look carries an invalid QVariant, which clears the setting.
        // The other entries carry a file name with its extension.
        const QVariant value = look_->itemData(index);
        model_.h265.edit().lookLUT =
            value.isValid() ? std::make_optional(value.toString().toStdString()) : std::nullopt;
    });
    auto* importLook = new QPushButton;
    importLook->setObjectName("importLook");
    texts_.push_back([importLook] { importLook->setText(qs(L("h265.lookImportBtn"))); });
    // The chooser's result is passed on as it comes; from DesktopPeers, a cancelled dialog gives
    // an empty list.
    connect(importLook, &QPushButton::clicked, this,
            [this] { model_.importLookLUT(model_.peers().chooseLUTs(L("h265.lookImport"))); });
    row = flowRow();
    row->addWidget(rowLabel("h265.look"));
    row->addWidget(look_);
    row->addWidget(importLook);
    lookRow_->setLayout(row);
    rows->addWidget(lookRow_);

    lookInputRow_ = new QWidget;
    lookInputRow_->setObjectName("lookInputRow");
    ids.clear();
    for (OutputColorSpace space : colorSpaces) ids.emplace_back(rawValue(space));
    lookInput_ = namedPicker("lookInput", ids);
    // The three labels follow the order of colorSpaces, since the handler and refresh() use the
    // index alone.
    lookInput_->setSegments({QStringLiteral("Log3G10 / RWG"), QStringLiteral("N-Log"), QStringLiteral("Rec.709")});
    // The guess stays unstored, so that a renamed or replaced file is guessed again.
    connect(lookInput_, &SegmentedPicker::picked, this, [this](int index) {
        // If the guess is N-Log, picking N-Log clears the stored input, while picking Rec.709
        // stores it.
        const OutputColorSpace space = colorSpaces[size_t(index)];
        model_.h265.edit().lookInput = space == guessedInput() ? std::nullopt : std::make_optional(space);
    });
    auto* inputRows = new QVBoxLayout(lookInputRow_);
    inputRows->setContentsMargins(0, 0, 0, 0);
    inputRows->setSpacing(8);
    row = flowRow();
    row->addWidget(rowLabel("h265.lookInput"));
    row->addWidget(lookInput_);
    inputRows->addLayout(row);
    inputRows->addWidget(note("h265.lookLutNote"));
    rows->addWidget(lookInputRow_);
    lookYes_ = note("h265.lookYes");
    lookYes_->setObjectName("lookYes");
    rows->addWidget(lookYes_);

    // Exposure.
    rows = section(sections, "h265.autoExposure", 10);
    ids.clear();
    for (ExposureMode mode : exposureModeCases) ids.emplace_back(rawValue(mode));
    exposureMode_ = namedPicker("exposureMode", ids);
    exposureMode_->setMinimumWidth(260);
    connect(exposureMode_, &SegmentedPicker::picked, this, [this](int index) {
        model_.h265.edit().exposureMode = exposureModeCases[size_t(index)];
    });
    compensateShutter_ = new WrappingCheckBox;
    compensateShutter_->setObjectName("compensateShutter");
    // clicked is sent for the user's clicks but not for the setChecked() in refresh(), which
    // toggled would report as well.
    connect(compensateShutter_, &QCheckBox::clicked, this,
            [this](bool on) { model_.h265.edit().compensateShutter = on; });
    texts_.push_back([this] {
        QStringList modes;
        for (ExposureMode mode : exposureModeCases) modes.push_back(qs(label(mode)));
        exposureMode_->setSegments(modes);
        compensateShutter_->setText(qs(L("h265.compShutter")));
    });
    row = flowRow();
    row->addWidget(exposureMode_);
    row->addWidget(compensateShutter_);
    rows->addLayout(row);
    rows->addWidget(note("h265.autoNote"));

    return column;
}

QWidget* H265View::buildRightColumn() {
    auto* column = new QWidget;
    auto* sections = new QVBoxLayout(column);
    sections->setContentsMargins(0, 0, 0, 0);
    sections->setSpacing(22);

    // This section is not served by texts_; refresh() calls its own refresh() for both texts and
    // values.
    whiteBalance_ = new WhiteBalanceSection(model_);
    sections->addWidget(whiteBalance_);

    // Highlights.
    QVBoxLayout* rows = section(sections, "h265.highlights", 10);
    // The range of -2 to 2 in steps of 0.1 makes 40 steps, with 0 in the middle at position 20.
    exposureEV_ =
        sliderRow(rows, "h265.exposureOffset", "exposureEV", -2, 2, 0.1, "%+.1f EV", &H265Settings::exposureEV);
    // These names must stay in the order of rolloffs, and the next list in that of contrasts. The
    // names serve to find the segments, but the index alone picks the value.
    std::vector<std::string> ids{"none", "hard", "medium", "soft", "verySoft"};
    rolloff_ = namedPicker("rolloff", ids);
    connect(rolloff_, &SegmentedPicker::picked, this, [this](int index) { model_.h265.edit().rolloff = rolloffs[size_t(index)]; });
    ids = {"none", "low", "medium", "high"};
    contrast_ = namedPicker("contrast", ids);
    connect(contrast_, &SegmentedPicker::picked, this, [this](int index) { model_.h265.edit().contrast = contrasts[size_t(index)]; });
    texts_.push_back([this] {
        QStringList labels;
        for (HighlightRolloff rolloff : rolloffs) labels.push_back(qs(label(rolloff)));
        rolloff_->setSegments(labels);
        labels.clear();
        for (FilmicContrast contrast : contrasts) labels.push_back(qs(label(contrast)));
        contrast_->setSegments(labels);
    });
    FlowLayout* row = flowRow();
    row->addWidget(rowLabel("h265.rolloff"));
    row->addWidget(rolloff_);
    rows->addLayout(row);
    row = flowRow();
    row->addWidget(rowLabel("h265.contrast"));
    row->addWidget(contrast_);
    rows->addLayout(row);

    // Noise reduction: the sliders work whether chroma noise reduction is on or not.
    rows = section(sections, "h265.nr", 10);
    chromaNR_ = new WrappingCheckBox;
    chromaNR_->setObjectName("chromaNR");
    // As with the shutter box, clicked keeps refresh() from writing to the model.
    connect(chromaNR_, &QCheckBox::clicked, this, [this](bool on) { model_.h265.edit().chromaNR = on; });
    texts_.push_back([this] { chromaNR_->setText(qs(L("raw.chromaNR"))); });
    rows->addWidget(chromaNR_, 0, Qt::AlignLeft);
    rows->addWidget(note("h265.chromaNRNote"));
    nrSpatial_ = sliderRow(rows, "common.spatial", "nrSpatial", 0, 100, 1, "%.0f", &H265Settings::nrSpatial);
    nrTemporal_ = sliderRow(rows, "common.temporal", "nrTemporal", 0, 100, 1, "%.0f", &H265Settings::nrTemporal);

    // Sharpening.
    rows = section(sections, "h265.sharpen", 10);
    sharpenAmount_ = sliderRow(rows, "h265.amount", "sharpenAmount", 0, 100, 1, "%.0f", &H265Settings::sharpenAmount);
    sharpenRadius_ =
        sliderRow(rows, "h265.radius", "sharpenRadius", 0.5, 3.0, 0.1, "%.1f px", &H265Settings::sharpenRadius);
    sharpenThreshold_ =
        sliderRow(rows, "h265.threshold", "sharpenThreshold", 0, 100, 1, "%.0f", &H265Settings::sharpenThreshold);

    return column;
}

// Reads the list of LUT files again whenever the colour section is shown. Setting it in the model
// brings on a refresh, which updates the list of looks.
bool H265View::eventFilter(QObject* watched, QEvent* event) {
    // The library may have changed on disk since the section was last shown.
    if (watched == colorSection_ && event->type() == QEvent::Show) model_.previewLUTs.set(Lut3D::available());
    // The event is observed, not consumed: the base class still decides what becomes of it.
    return QScrollArea::eventFilter(watched, event);
}

// Guesses which colour space the chosen look expects, from its file in the library. Without a
// look, or with one whose file is no longer listed, the answer is Rec.709. The stored look is a
// bare file name, so it is compared with the last part of each path.
OutputColorSpace H265View::guessedInput() const {
    const std::optional<std::string>& look = model_.h265().lookLUT;
    if (!look) return OutputColorSpace::rec709;
    for (const Path& url : model_.previewLUTs())
        if (url.filename().string() == *look) return Lut3D::guessInput(url);
    return OutputColorSpace::rec709;
}

// Takes over the typed bit rate, or puts the current one back. Text such as "abc", a rate of 0 and
// one above the maximum all leave the setting alone.
void H265View::commitBitrate() {
    // Leaving the field untouched must not write back a rate it showed before a
    // profile or the session changed it.
    if (!bitrate_->isModified()) return;
    bool ok = false;
    // Reads the number by the user's locale, matching formatMbps(). Where the comma is the decimal
    // sign, "12,5" gives 12.5.
    const double typed = QLocale().toDouble(bitrate_->text().trimmed(), &ok);
    // Only a rate the encoder and the stored settings accept is taken; anything
    // else puts the current rate back.
    if (ok && std::isfinite(typed) && typed > 0 && typed <= H265Settings::maxMegabitsPerSecond &&
        typed != model_.h265().megabitsPerSecond)
        model_.h265.edit().megabitsPerSecond = typed;
    // Reads the rate back from the model, so the field shows the accepted or the old value in its
    // normal form. setText() also clears the modified mark, which lets refresh() update the field
    // again.
    bitrate_->setText(formatMbps(model_.h265().megabitsPerSecond));
}

// Fills the menu that loads profiles and its submenu that deletes them, after comparing the
// profiles' ids and names with those the menu was last built from. A change to a profile's
// settings alone needs no rebuild, as the load action looks them up when it is chosen.
void H265View::refreshProfiles() {
    const std::vector<H265Profile>& profiles = model_.h265Profiles();
    std::vector<std::pair<std::string, std::string>> listed;
    for (const H265Profile& profile : profiles) listed.emplace_back(profile.id, profile.name);
    // The language goes in as one more entry with an empty id, so that changing it counts as a
    // difference and the translated entries are made anew.
    listed.emplace_back("", std::string(L10n::current().id()));  // the menu's language
    // Rebuilt only when it changes, so that an open menu survives progress updates.
    if (listed == menuProfiles_) return;
    menuProfiles_ = listed;

    QMenu* menu = loadProfile_->menu();
    // Takes the submenu's entry out of the menu but does not delete the submenu, whose action
    // belongs to deleteProfile_ itself.
    menu->clear();
    for (const H265Profile& profile : profiles) {
        QAction* load = menu->addAction(qs(profile.name));
        // The action keeps the id rather than a reference, since the list may be replaced before
        // the user chooses. An id that is gone by then loads nothing.
        connect(load, &QAction::triggered, this, [this, id = profile.id] {
            for (const H265Profile& p : model_.h265Profiles())
                if (p.id == id) {
                    model_.h265.set(p.settings);
                    model_.tab.set(Tab::h265);
                    return;
                }
        });
    }
    // With no profiles at all the menu stays empty, without a separator or a delete submenu.
    if (profiles.empty()) return;
    menu->addSeparator();
    QMenu* remove = deleteProfile_;
    remove->clear();
    remove->setTitle(qs(L("raw.delete")));
    menu->addMenu(remove);
    bool anyOwn = false;
    for (const H265Profile& profile : profiles) {
        // Default profiles can be loaded but are not offered for deletion.
        if (H265ProfileStore::isDefault(profile.name)) continue;
        anyOwn = true;
        QAction* drop = remove->addAction(qs(profile.name));
        connect(drop, &QAction::triggered, this, [this, id = profile.id] {
            H265ProfileStore& store = H265ProfileStore::shared();
            // The store changes first, then the model takes the new list from it, and the watch
            // settings are put right after that. followModel delays the refresh to the next turn
            // of the event loop, so the menu is not rebuilt, nor this action deleted, while its
            // handler is still running.
            store.remove(id);
            model_.h265Profiles.set(store.profiles());
            model_.watch.fixProxyProfiles();
        });
    }
    // Tells the user why the submenu offers nothing, in an entry that cannot be chosen.
    if (!anyOwn) remove->addAction(qs(L("profile.noneOwn")))->setEnabled(false);
}

// Builds the wanted list of looks, brings the combo box in line with it and selects the stored
// look. An entry shows the file name without its extension, while its data holds the full name
// that the settings store.
void H265View::refreshLooks() {
    const H265Settings& settings = model_.h265();
    std::vector<std::pair<QString, QVariant>> entries{{qs(L("h265.lookOwn")), QVariant()}};
    bool listed = false;
    for (const Path& url : model_.previewLUTs()) {
        const std::string name = url.filename().string();
        // With no look stored the comparison is false for all files.
        listed = listed || name == settings.lookLUT;
        entries.emplace_back(qs(url.stem().string()), qs(name));
    }
    // A look that left the library stays chosen and visible.
    if (settings.lookLUT && !listed)
        entries.emplace_back(qs(L("h265.lookMissingShort", {*settings.lookLUT})), qs(*settings.lookLUT));

    // The box is refilled only if a text or a value differs, so that progress updates don't
    // disturb a list the user has open.
    bool same = look_->count() == int(entries.size());
    for (int i = 0; same && i < look_->count(); ++i)
        same = look_->itemText(i) == entries[size_t(i)].first && look_->itemData(i) == entries[size_t(i)].second;
    if (!same) {
        look_->clear();
        for (const auto& [text, value] : entries) look_->addItem(text, value);
    }
    // The choice is found by data, not by text, because "a.cube" and "a.CUBE" both read "a". The
    // invalid QVariant matches the first entry, the built-in look.
    const QVariant chosen = settings.lookLUT ? QVariant(qs(*settings.lookLUT)) : QVariant();
    for (int i = 0; i < look_->count(); ++i)
        if (look_->itemData(i) == chosen) {
            look_->setCurrentIndex(i);
            break;
        }
}

// Copies the whole state of the model into the controls. It runs after any announced change,
// including progress, so it must leave alone what the user is busy with, such as half-typed text
// or an open menu.
void H265View::refresh() {
    // Texts come first, so that the pickers have their current segments before a selection is set
    // below.
    for (const auto& text : texts_) text();
    const H265Settings& s = model_.h265();

    refreshProfiles();
    const QString typed = qs(model_.newH265ProfileName());
    // setText() would move the cursor to the end, so the field is written only if the model holds
    // a different text.
    if (profileName_->text() != typed) profileName_->setText(typed);
    const QString name = typed.trimmed();
    // A name made of spaces counts as empty, and the names of default profiles cannot be saved
    // over from here.
    saveProfile_->setEnabled(!name.isEmpty() && !H265ProfileStore::isDefault(name.toStdString()));

    const std::optional<std::string> problem = decoderProblem();
    decoderWarning_->setVisible(problem.has_value());
    if (problem) decoderWarning_->set(Symbol::warning, qs(*problem), systemOrange);

    // A field being edited keeps what the user is typing.
    if (!bitrate_->isModified()) bitrate_->setText(formatMbps(s.megabitsPerSecond));
    audio_->setSelected(indexOf(h265AudioCases, s.audio.value_or(H265Audio::original)));
    resolution_->setSelected(indexOf(OutputResolution::allCases, s.resolution.code()));

    colorSpace_->setSelected(indexOf(colorSpaces, s.colorSpace));
    const bool rec709 = s.colorSpace == OutputColorSpace::rec709;
    // For a colour space other than Rec.709 the explanation stands alone. For Rec.709 the look row
    // appears, followed by the input row when a LUT is chosen or by the note on the built-in look
    // when none is.
    lookNo_->setVisible(!rec709);
    lookRow_->setVisible(rec709);
    lookInputRow_->setVisible(rec709 && s.lookLUT);
    lookYes_->setVisible(rec709 && !s.lookLUT);
    refreshLooks();
    // An input the user has chosen wins; otherwise the segment shows the current guess, which can
    // change with the file.
    lookInput_->setSelected(indexOf(colorSpaces, s.lookInput.value_or(guessedInput())));

    exposureMode_->setSelected(indexOf(exposureModeCases, s.exposureMode));
    compensateShutter_->setChecked(s.compensateShutter);

    whiteBalance_->refresh();
    // The remaining calls show the stored numbers through display(), so they do not write to the
    // model.
    exposureEV_->display(s.exposureEV);
    rolloff_->setSelected(indexOf(rolloffs, s.rolloff));
    contrast_->setSelected(indexOf(contrasts, s.contrast));
    chromaNR_->setChecked(s.chromaNR);
    nrSpatial_->display(s.nrSpatial);
    nrTemporal_->display(s.nrTemporal);
    sharpenAmount_->display(s.sharpenAmount);
    sharpenRadius_->display(s.sharpenRadius);
    sharpenThreshold_->display(s.sharpenThreshold);
}

} // namespace kq
