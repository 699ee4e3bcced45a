/*
 * Builds the settings pane once and afterwards keeps it in step with the model. A control's
 * handler only writes a value into the model. refresh(), handed to followModel as its callback,
 * then pushes the model's values and the localized texts back into the controls, so no setting
 * lives in a widget alone. Controls whose change signal also fires on programmatic changes are
 * muted while refresh() sets them. The profile menu and the clip rows are rebuilt instead of
 * updated, and each is skipped while the strings it was built from stay the same.
 */
#include "RawView.hpp"

#include "Brand.hpp"
#include "Follow.hpp"
#include "Looks.hpp"
#include "UpscaleNote.hpp"

#include "loc/L10n.hpp"
#include "raw/Estimator.hpp"
#include "raw/SpeedLevel.hpp"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace kq {

namespace {


// Of the sliders' 0…100 range only multiples of 5 are reachable.
constexpr int sliderStep = 5;

// Drops spaces and tabs at both ends and keeps those inside: in "  My set " the first kept index
// is 2 and the last is 7, so 6 characters remain, "My set". refresh() uses the result only to
// decide whether saving is allowed; the model keeps the text as typed.
std::string trimmedName(const std::string& typed) {
    size_t first = typed.find_first_not_of(" \t");
    // Blank text has no first character to keep, and substr() would throw if it were given npos as
    // its start.
    if (first == std::string::npos) return {};
    return typed.substr(first, typed.find_last_not_of(" \t") - first + 1);
}

// Works on a copy, so a colour read from the palette stays as it is. The alpha runs from 0 to 1
// and replaces the colour's own alpha instead of scaling it.
QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(float(alpha));
    return colour;
}

// The indices follow the order of the segments set in refresh(): same as source, R3D NE, NEV. An
// empty result stands for "same as source". A change of that order has to be made here, in
// indexOf() and in the segment list together.
std::optional<RawFlavor> containerAt(int index) {
    if (index == 1) return RawFlavor::r3dne;
    if (index == 2) return RawFlavor::nraw;
    return std::nullopt;
}

// The inverse of containerAt(), used to mark the segment that belongs to the model's value.
int indexOf(const std::optional<RawFlavor>& container) {
    if (!container) return 0;
    return *container == RawFlavor::r3dne ? 1 : 2;
}

// "= High · 622 Mbps" or "~497 Mbps": the data rate of a bit-rate ratio for the
// first clip the pane applies to (25 fps at 6K without one).
QString rateCaption(int ratio, OutputResolution resolution, const std::vector<QueueItem>& selected) {
    // Bits per second are frames per second times bytes per frame times 8. At 25 fps a frame of
    // 3,110,000 bytes gives 622,000,000 bits, shown as 622 Mbps; the cast cuts off any fraction.
    double fps = 25;
    double pixels = 6048.0 * 3400.0;
    if (!selected.empty()) {
        const ClipInfo& clip = selected.front().clip;
        fps = clip.fps;
        // Converting the width first makes the product a floating-point one, so it can't overflow
        // an int.
        pixels = double(clip.activeWidth()) * clip.activeHeight();
    }
    const double bytes = Estimator::rawFrameBytes(resolution, RawCompression::constantBitrate(ratio), pixels);
    const long long mbps = static_cast<long long>(fps * bytes * 8 / 1'000'000);
    std::string caption;
    // Only a ratio that has a camera name gets "=" and that name; the others get "~" and the bare
    // rate.
    if (auto name = RawCompression::cameraRatioName(ratio)) caption = "= " + std::string(*name) + " · ";
    else caption = "~";
    return qs(caption + std::to_string(mbps) + " Mbps");
}

} // namespace

// The fixed policy keeps a tile at its sizeHint(), so a layout with room to spare doesn't stretch
// it.
LevelTile::LevelTile(QWidget* parent) : QAbstractButton(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

// Shared by sizeHint() and paintEvent(), as is subFont(), so that the measured width is the width
// of what is drawn.
QFont LevelTile::titleFont() const {
    QFont title = font();
    title.setPixelSize(15);
    title.setBold(true);
    return title;
}

QFont LevelTile::subFont() const { return styledFont(font(), TextStyle::caption2, font().weight()); }

QSize LevelTile::sizeHint() const {
    // The wider of the two lines decides, with 12 pixels to spare, 6 on each side as the text is
    // centred. A text of 90 pixels makes the tile 102 wide, while one of 70 would make 82 and is
    // raised to 96.
    const int text = std::max(QFontMetrics(titleFont()).horizontalAdvance(this->text()),
                              QFontMetrics(subFont()).horizontalAdvance(sub_));
    return {std::max(96, text + 12), 50};
}

// Called for each tile on every refresh, so it returns early when nothing differs. New texts can
// change the width and need a new layout; a change of selection alone needs only a repaint.
void LevelTile::setContent(const QString& title, const QString& sub, bool selected) {
    if (title == text() && sub == sub_ && selected == selected_) return;
    // Has to be worked out before the new texts are stored, since afterwards the comparison would
    // always find them equal.
    const bool resized = title != text() || sub != sub_;
    setText(title);
    sub_ = sub;
    selected_ = selected;
    if (resized) updateGeometry();
    update();
}

void LevelTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    // Painting is limited to the rounded shape. The selection outline is 2 pixels wide and centred
    // on the path, so its outer half is cut away and the inner half remains.
    painter.setClipPath(shape);
    const QColor accent = palette().color(QPalette::Highlight);
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    painter.fillPath(shape, selected_ ? withAlpha(accent, 0.25) : withAlpha(secondary, 0.08));
    if (selected_) {
        painter.setPen(QPen(accent, 2));
        painter.drawPath(shape);
    }

    const QFont title = titleFont();
    const QFont sub = subFont();
    const int titleHeight = QFontMetrics(title).height();
    const int subHeight = QFontMetrics(sub).height();
    // Centres the two lines and the gap of 2 between them as one block. With heights of 18 and 14
    // in a tile of 50, top is (50 - 18 - 2 - 14) / 2 = 8, and the caption starts at 28 and ends at
    // 42, again 8 from the edge.
    const int top = (height() - titleHeight - 2 - subHeight) / 2;
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(title);
    painter.drawText(QRect(0, top, width(), titleHeight), Qt::AlignCenter, text());
    painter.setPen(secondary);
    painter.setFont(sub);
    painter.drawText(QRect(0, top + titleHeight + 2, width(), subHeight), Qt::AlignCenter, sub_);
}

// Creates and connects the controls but leaves nearly all texts and values to refresh(). The model
// is kept by reference and used by the handlers, so it must outlive the view.
RawView::RawView(AppModel& model, QWidget* parent) : PaneScroll(parent), model_(model) {
    setObjectName("RawView");
    auto* leftColumn = new QWidget;
    auto* rightColumn = new QWidget;
    auto* columns = new ColumnsLayout(leftColumn, rightColumn, content());
    columns->setContentsMargins(24, 24, 24, 24);
    auto* left = new QVBoxLayout(leftColumn);
    auto* right = new QVBoxLayout(rightColumn);
    for (QVBoxLayout* column : {left, right}) {
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(22);
    }
    const QFont caption = styledFont(font(), TextStyle::caption);
    // Returns the widget with its own type, so a control can be created, named and assigned in one
    // expression. The object names are what findChild() looks for.
    auto named = [](auto* widget, const char* name) {
        widget->setObjectName(name);
        return widget;
    };
    // A row of controls that wraps where the column is narrow.
    auto row = [](QVBoxLayout* block, int spacing) {
        auto* line = new FlowLayout(nullptr, spacing, 6);
        block->addLayout(line);
        return line;
    };

    // Profiles.
    auto* block = addBlock(left, profilesHeading_ = new SectionLabel);
    auto* line = row(block, 8);
    profileMenu_ = named(new QToolButton, "profileMenu");
    profileMenu_->setPopupMode(QToolButton::InstantPopup);
    profileMenu_->setFixedWidth(160);
    // An empty menu that only holds the place: the first refreshProfiles() puts a filled one there
    // and disposes of this one.
    profileMenu_->setMenu(new QMenu(profileMenu_));
    profileName_ = named(new QLineEdit, "profileName");
    profileName_->setFixedWidth(220);
    // textEdited is raised by typing but not by setText(), so the text that refresh() writes
    // doesn't come back as an edit.
    connect(profileName_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.newProfileName.set(text.toStdString()); });
    saveProfile_ = named(new QPushButton, "saveProfile");
    connect(saveProfile_, &QPushButton::clicked, this, [this] { model_.saveProfile(); });
    line->addWidget(profileMenu_);
    line->addWidget(profileName_);
    line->addWidget(saveProfile_);
    block->addWidget(profileNote_ = named(makeNote(), "profileNote"));

    // Output container and the RED exposure of R3D NE outputs.
    block = addBlock(left, containerHeading_ = new SectionLabel);
    container_ = named(new SegmentedPicker, "container");
    container_->setMinimumWidth(360);
    connect(container_, &SegmentedPicker::picked, this, [this](int i) { model_.rawContainer.set(containerAt(i)); });
    block->addWidget(container_, 0, Qt::AlignLeft);  // a narrower control leaves the block its full width
    matchRed_ = named(new WrappingCheckBox, "matchRed");
    matchRed_->setFont(caption);
    // clicked, unlike toggled, isn't raised by setChecked(), so refresh() can set the checkboxes
    // without muting them. The other checkboxes here rely on the same thing.
    connect(matchRed_, &QCheckBox::clicked, this, [this](bool on) { model_.rawMatchRedExposure.set(on); });
    block->addWidget(matchRed_);
    matchGain_ = named(new WrappingCheckBox, "matchGain");
    matchGain_->setFont(caption);
    connect(matchGain_, &QCheckBox::clicked, this, [this](bool on) { model_.rawMatchCameraGain.set(on); });
    block->addWidget(matchGain_);
    // The label and the spin box share this parent so that refresh() can enable or disable both at
    // once, through the label's parentWidget().
    auto* stepper = named(new QWidget, "redEVRow");
    auto* stepperLine = new QHBoxLayout(stepper);
    stepperLine->setContentsMargins(0, 0, 0, 0);
    redEVLabel_ = named(new QLabel, "redEVLabel");
    redEVLabel_->setFont(caption);
    redEVLabel_->setWordWrap(true);
    redEV_ = named(new QDoubleSpinBox, "redEV");
    redEV_->setRange(-1.0, 2.0);
    redEV_->setSingleStep(0.1);
    redEV_->setDecimals(1);
    // Without this, typing 1.5 would report 1 at the first key, and the refresh that follows could
    // rewrite the field in the middle of the entry. Now a typed value is reported when the entry
    // is finished.
    redEV_->setKeyboardTracking(false);
    redEV_->setFont(caption);
    // valueChanged also fires on setValue(), which is why refresh() blocks this control's signals.
    connect(redEV_, &QDoubleSpinBox::valueChanged, this, [this](double ev) { model_.rawRedEV.set(ev); });
    stepperLine->addWidget(redEVLabel_, 1);
    stepperLine->addWidget(redEV_);
    block->addWidget(stepper);
    block->addWidget(forceRedNote_ = named(makeNote(), "forceRedNote"));
    block->addWidget(gainNote_ = named(makeNote(), "gainNote"));

    // Resolution.
    block = addBlock(left, resolutionHeading_ = new SectionLabel);
    resolution_ = named(new SegmentedPicker, "resolution");
    resolution_->setMaximumWidth(560);
    // The segment index is used directly as an index into allCases, which holds because refresh()
    // makes the labels from that array in the same order.
    connect(resolution_, &SegmentedPicker::picked, this,
            [this](int i) { model_.rawResolution.set(OutputResolution::allCases[size_t(i)]); });
    block->addWidget(resolution_, 0, Qt::AlignLeft);
    block->addWidget(resolutionNote_ = named(makeNote(), "resolutionNote"));
    // The note gets a function instead of a value, so it can ask for the resolution as it is at
    // that moment.
    block->addWidget(new UpscaleNote(model_, [this] { return model_.rawResolution(); }));

    // Compression: the kind, then its levels as tiles.
    block = addBlock(left, compressionHeading_ = new SectionLabel, 10);
    kind_ = named(new SegmentedPicker, "compressionKind");
    kind_->setMinimumWidth(320);
    // The model stores the kind and its level as one value, so changing the kind also needs a
    // level to start from: Q5 for quality, 12:1 for bit rate.
    connect(kind_, &SegmentedPicker::picked, this, [this](int i) {
        const bool quality = i == 0;
        // Picking the kind already in use must not count as a change, or it would throw away the
        // chosen level for Q5 or 12:1.
        if (quality == model_.rawMode().isCQ()) return;
        model_.rawMode.set(quality ? RawCompression::constantQuality(5) : RawCompression::constantBitrate(12));
    });
    block->addWidget(kind_, 0, Qt::AlignLeft);
    line = row(block, 8);
    // Tiles for both kinds are created once, in the order of their arrays. refreshTiles() depends
    // on that order to match tiles with levels, and shows one of the two sets at a time.
    for (int level : RawCompression::qualityLevels) {
        auto* tile = new LevelTile;
        tile->setObjectName(qs("tile.Q" + std::to_string(level)));
        connect(tile, &LevelTile::clicked, this,
                [this, level] { model_.rawMode.set(RawCompression::constantQuality(level)); });
        line->addWidget(tile);
        qualityTiles_.push_back(tile);
    }
    for (int ratio : RawCompression::ratios) {
        auto* tile = new LevelTile;
        tile->setObjectName(qs("tile." + std::to_string(ratio) + ":1"));
        connect(tile, &LevelTile::clicked, this,
                [this, ratio] { model_.rawMode.set(RawCompression::constantBitrate(ratio)); });
        line->addWidget(tile);
        ratioTiles_.push_back(tile);
    }
    block->addWidget(ratioNote_ = named(makeNote(), "ratioNote"));

    // Noise reduction.
    block = addBlock(right, nrHeading_ = new SectionLabel);
    nrEnabled_ = named(new WrappingCheckBox, "nrEnabled");
    connect(nrEnabled_, &QCheckBox::clicked, this, [this](bool on) { model_.rawNREnabled.set(on); });
    block->addWidget(nrEnabled_);
    // Holds both sliders so that one setEnabled() call covers them when noise reduction is
    // switched off.
    nrSliders_ = named(new QWidget, "nrSliders");
    auto* sliders = new QVBoxLayout(nrSliders_);
    sliders->setContentsMargins(0, 0, 0, 0);
    sliders->setSpacing(6);
    spatial_ = addSlider(sliders, "nrSpatial", model_.rawNRSpatial);
    temporal_ = addSlider(sliders, "nrTemporal", model_.rawNRTemporal);
    block->addWidget(nrSliders_);
    block->addWidget(nrNote_ = named(makeNote(), "nrNote"));
    block->addSpacing(4);
    chromaNR_ = named(new WrappingCheckBox, "chromaNR");
    connect(chromaNR_, &QCheckBox::clicked, this, [this](bool on) { model_.rawChromaNR.set(on); });
    block->addWidget(chromaNR_);
    block->addWidget(chromaNote_ = named(makeNote(), "chromaNote"));

    // Performance: speed preset, benchmark and the batch time estimate.
    block = addBlock(right, performanceHeading_ = new SectionLabel);
    line = row(block, 8);
    line->addWidget(speedTitle_ = new QLabel);
    speed_ = named(new SegmentedPicker, "speed");
    speed_->setMinimumWidth(320);
    // The preset itself isn't stored. Its two numbers are, and refresh() finds the preset again
    // from the pair.
    connect(speed_, &SegmentedPicker::picked, this, [this](int i) {
        const SpeedLevel level(SpeedLevel::allCases[size_t(i)]);
        model_.rawFramesInFlight.set(level.framesInFlight());
        model_.rawThreadsPerFrame.set(level.threadsPerFrame());
    });
    line->addWidget(speed_);
    block->addWidget(speedNote_ = named(makeNote(), "speedNote"));
    auto* benchmarkLine = new QHBoxLayout;
    benchmarkLine->setSpacing(8);
    block->addLayout(benchmarkLine);
    benchmark_ = named(new QPushButton, "benchmark");
    // Keeps the button at its natural size, so the result text beside it gets the rest of the line
    // and can wrap there.
    benchmark_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(benchmark_, &QPushButton::clicked, this, [this] { model_.runBenchmark(); });
    benchmarkLine->addWidget(benchmark_, 0, Qt::AlignTop);
    benchmarkResult_ = named(new QLabel, "benchmarkResult");
    benchmarkResult_->setFont(caption);
    benchmarkResult_->setWordWrap(true);
    benchmarkLine->addWidget(benchmarkResult_, 1);
    block->addWidget(eta_ = named(makeNote(), "eta"));

    // Expected size of every clip the settings apply to.
    block = addBlock(right, perClipHeading_ = new SectionLabel);
    // Stays empty here; refreshClips() fills its layout with one row per selected clip.
    clips_ = named(new QWidget, "clips");
    auto* clipLines = new QVBoxLayout(clips_);
    clipLines->setContentsMargins(0, 0, 0, 0);
    clipLines->setSpacing(4);
    block->addWidget(clips_);

    // Comes last because refresh() uses every control created above. The direct call fills the
    // pane at once, without waiting for the first change of the model.
    followModel(this, model_, [this] { refresh(); });
    refresh();
}

// Makes one line of name, slider and value and connects it to the given setting. The handler keeps
// a reference to value, so value must outlive the slider; the callers pass members of the model. A
// slider position counts steps of 5: position 7 writes 35.
RawView::SliderRow RawView::addSlider(QVBoxLayout* into, const char* name, Published<double>& value) {
    auto* line = new QHBoxLayout;
    SliderRow row{new QLabel, new QSlider(Qt::Horizontal), new QLabel};
    row.name->setFixedWidth(150);
    row.name->setWordWrap(true);  // a longer name takes two lines, never more width
    row.slider->setObjectName(name);
    // Positions run from 0 to 100 / 5 = 20, so values between two multiples of 5 can't be picked
    // at all.
    row.slider->setRange(0, 100 / sliderStep);
    // A page step is one position, a change of 5. Qt's default of 10 positions would jump by 50,
    // half the range.
    row.slider->setPageStep(1);
    connect(row.slider, &QSlider::valueChanged, this, [&value](int steps) { value.set(double(steps * sliderStep)); });
    row.value->setObjectName(QString(name) + "Value");
    // A fixed width and a fixed-pitch font keep the slider from changing its length as the digits
    // change.
    row.value->setFixedWidth(64);
    row.value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row.value->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    line->addWidget(row.name);
    line->addWidget(row.slider, 1);
    line->addWidget(row.value);
    into->addLayout(line);
    return row;
}

void RawView::refresh() {
    const std::optional<RawFlavor> container = model_.rawContainer();
    const bool toR3D = container == RawFlavor::r3dne;
    const bool gain = model_.rawMatchCameraGain();
    // Taken once and passed on, so the tiles, the benchmark button and the clip rows all go by the
    // same selection.
    const std::vector<QueueItem> selected = model_.selectedItems();

    profilesHeading_->setHeading(qs(L("raw.profiles")));
    profileMenu_->setText(qs(L("raw.loadProfile")));
    profileName_->setPlaceholderText(qs(L("raw.newProfileName")));
    // Written only when it differs, since setText() moves the cursor to the end and would disturb
    // typing in the middle of the name.
    if (profileName_->text().toStdString() != model_.newProfileName())
        profileName_->setText(qs(model_.newProfileName()));
    saveProfile_->setText(qs(L("raw.saveProfile")));
    saveProfile_->setToolTip(qs(L("profile.defaultHelp")));
    const std::string name = trimmedName(model_.newProfileName());
    // A blank name can't be saved, nor can the name of a default profile, which the delete menu
    // leaves out as well.
    saveProfile_->setEnabled(!name.empty() && !ProfileStore::isDefault(name));
    profileNote_->setText(qs(L("raw.profileNote")));
    refreshProfiles();

    containerHeading_->setHeading(qs(L("raw.container")));
    container_->setSegments({qs(L("raw.sameAsSource")), "R3D NE", "NEV"});
    container_->setSelected(indexOf(container));
    matchRed_->setText(qs(L("common.matchRed")));
    matchRed_->setChecked(model_.rawMatchRedExposure());
    // Applies only to R3D NE outputs and gives way to matching the camera gain. While disabled the
    // box still shows the stored choice, which comes back into use once the conditions hold again.
    matchRed_->setEnabled(toR3D && !gain);
    matchGain_->setText(qs(L("raw.matchGain")));
    matchGain_->setChecked(gain);
    // Needs a container chosen explicitly; with "same as source" the optional is empty and the box
    // is disabled.
    matchGain_->setEnabled(container.has_value());
    // The sign is always shown: 0.3 reads "+0.3" and -1 reads "-1.0".
    redEVLabel_->setText(qs(L("raw.redEVauto", {formatText("%+.1f", std::initializer_list<FormatArg>{model_.rawRedEV()})})));
    {
        // setValue() rounds to one decimal and clamps to -1 to 2. Without the blocker, a model
        // value changed that way would be written back to the model merely by being shown.
        const QSignalBlocker quiet(redEV_);
        redEV_->setValue(model_.rawRedEV());
    }
    redEVLabel_->parentWidget()->setEnabled(toR3D && model_.rawMatchRedExposure() && !gain);
    forceRedNote_->setText(qs(L("raw.forceRedAuto")));
    forceRedNote_->setVisible(toR3D);
    gainNote_->setText(qs(L("raw.gainNote")));

    resolutionHeading_->setHeading(qs(L("raw.resolution")));
    QStringList labels;
    // Stays at the first segment if no case equals the model's resolution.
    int chosen = 0;
    for (size_t i = 0; i < OutputResolution::allCases.size(); ++i) {
        const OutputResolution resolution(OutputResolution::allCases[i]);
        labels << qs(resolution.label());
        if (resolution == model_.rawResolution()) chosen = int(i);
    }
    resolution_->setSegments(labels);
    resolution_->setSelected(chosen);
    // Source has a note of its own because its output size depends on the clip; the other choices
    // name a fixed width and height.
    if (model_.rawResolution() == OutputResolution::source) {
        resolutionNote_->setText(qs(L("raw.sourceNote")));
    } else {
        const auto [width, height] = model_.rawResolution().size();
        resolutionNote_->setText(qs(L("raw.resolutionNote", {width, height})));
    }

    compressionHeading_->setHeading(qs(L("raw.compression")));
    kind_->setSegments({qs(L("raw.cq")), qs(L("raw.cbr"))});
    kind_->setSelected(model_.rawMode().isCQ() ? 0 : 1);
    refreshTiles(selected);
    ratioNote_->setText(qs(L("raw.ratioNote")));

    nrHeading_->setHeading(qs(L("raw.nr")));
    nrEnabled_->setText(qs(L("raw.nrToggle")));
    nrEnabled_->setChecked(model_.rawNREnabled());
    nrSliders_->setEnabled(model_.rawNREnabled());
    for (auto [row, name, value] : {std::tuple{&spatial_, L("common.spatial"), model_.rawNRSpatial()},
                                    std::tuple{&temporal_, L("common.temporal"), model_.rawNRTemporal()}}) {
        row->name->setText(qs(name));
        // Keeps setValue() from writing the stepped position back. A stored 33 gives 33 / 5 = 6.6,
        // rounded to position 7, which the handler would store as 35; the model keeps 33, and the
        // label shows 33.
        const QSignalBlocker quiet(row->slider);
        row->slider->setValue(int(std::lround(value / sliderStep)));
        row->value->setText(qs(std::to_string(static_cast<long long>(value))));
    }
    nrNote_->setText(qs(L("raw.nrNote")));
    chromaNR_->setText(qs(L("raw.chromaNR")));
    chromaNR_->setChecked(model_.rawChromaNR());
    chromaNote_->setText(qs(L("raw.chromaNRNote")));

    performanceHeading_->setHeading(qs(L("raw.performance")));
    speedTitle_->setText(qs(L("speed.title")));
    QStringList levels;
    for (SpeedLevel::Code code : SpeedLevel::allCases) levels << qs(SpeedLevel(code).label());
    speed_->setSegments(levels);
    // Empty when the two stored numbers match no preset. Then no segment is marked and the general
    // performance note replaces the preset's own.
    const auto level = SpeedLevel::matching(model_.rawFramesInFlight(), model_.rawThreadsPerFrame());
    speed_->setSelected(level ? std::optional<int>(level->code()) : std::nullopt);
    speedNote_->setText(qs(level ? level->note() : L("raw.perfNote")));
    benchmark_->setText(qs(model_.isBenchmarking() ? L("raw.benchmarking") : L("raw.benchmark")));
    // A benchmark needs a selected clip, and can't start during another benchmark or a conversion.
    benchmark_->setEnabled(!model_.isBenchmarking() && !model_.isRunning() && !selected.empty());
    benchmarkResult_->setText(qs(model_.benchmarkResult().value_or("")));
    benchmarkResult_->setVisible(model_.benchmarkResult().has_value());
    const auto seconds = model_.estimatedRawSeconds();
    eta_->setText(qs(seconds ? L("raw.eta", {Estimator::format(*seconds)}) : L("raw.etaNone")));

    perClipHeading_->setHeading(qs(L("raw.perClip")));
    refreshClips(selected);
}

// Rebuilds the menu when the language or the list of profile ids and names has changed. The
// language id leads the key because the menu's own texts are translated too.
void RawView::refreshProfiles() {
    std::vector<std::string> shown{std::string(L10n::current().id())};
    for (const RawProfile& profile : model_.profiles()) shown.push_back(profile.id + "\n" + profile.displayName());
    if (shown == shownProfiles_) return;
    shownProfiles_ = shown;

    // A fresh menu each time: the old one may be the one whose action is running.
    QMenu* old = profileMenu_->menu();
    auto* menu = new QMenu(profileMenu_);
    for (const RawProfile& profile : model_.profiles()) {
        // The settings are copied into the handler, so the action doesn't depend on the model's
        // list, which may be replaced while the menu exists. Loading a profile also switches to
        // the RAW tab.
        connect(menu->addAction(qs(profile.displayName())), &QAction::triggered, this, [this, s = profile.settings] {
            model_.setRawSettings(s);
            model_.tab.set(Tab::raw);
        });
    }
    if (!model_.profiles().empty()) menu->addSeparator();
    QMenu* remove = menu->addMenu(qs(L("raw.delete")));
    for (const RawProfile& profile : model_.profiles()) {
        if (ProfileStore::isDefault(profile.name)) continue;
        connect(remove->addAction(qs(profile.name)), &QAction::triggered, this, [this, id = profile.id] {
            // The order matters: the profile leaves the store first, and the model then takes over
            // the shortened list. Setting that list can lead back into refreshProfiles() while
            // this handler is still running.
            ProfileStore::shared().remove(id);
            model_.profiles.set(ProfileStore::shared().profiles());
            // Watch folders that named the deleted profile fall back to the first one.
            model_.watch.fixRawProfiles();
        });
    }
    // With no profile to delete, a disabled entry says so in place of an empty submenu.
    if (remove->isEmpty()) remove->addAction(qs(L("profile.noneOwn")))->setEnabled(false);
    profileMenu_->setMenu(menu);
    // The button doesn't own its menu, so the old one is deleted here. deleteLater() waits for the
    // event loop, which lets a running action finish with its captured values intact; the delete
    // submenu goes with its parent.
    if (old) old->deleteLater();
}

// Updates both sets, including the hidden one, so that the captions are current when the kind is
// switched. Tile i belongs to entry i of the array the tiles were created from.
void RawView::refreshTiles(const std::vector<QueueItem>& selected) {
    const RawCompression mode = model_.rawMode();
    for (size_t i = 0; i < qualityTiles_.size(); ++i) {
        const int level = RawCompression::qualityLevels[i];
        qualityTiles_[i]->setContent(qs("Q" + std::to_string(level)),
                                     qs(RawCompression::qualityNote(level).value_or("")),
                                     mode == RawCompression::constantQuality(level));
        qualityTiles_[i]->setVisible(mode.isCQ());
    }
    for (size_t i = 0; i < ratioTiles_.size(); ++i) {
        const int ratio = RawCompression::ratios[i];
        // The caption depends on the resolution and the first selected clip as well as the ratio,
        // so it is computed anew on each refresh; setContent() drops it if it came out the same.
        ratioTiles_[i]->setContent(qs(std::to_string(ratio) + ":1"),
                                   rateCaption(ratio, model_.rawResolution(), selected),
                                   mode == RawCompression::constantBitrate(ratio));
        ratioTiles_[i]->setVisible(!mode.isCQ());
    }
}

// Collects three strings per clip (name, sizes, status) in one flat list. This list serves both as
// the content of the rows and as the key that tells whether they must be rebuilt.
void RawView::refreshClips(const std::vector<QueueItem>& selected) {
    const RawSettings settings = model_.rawSettings();
    std::vector<std::string> lines;
    for (const QueueItem& item : selected) {
        const ClipInfo& clip = item.clip;
        const uint64_t expected = model_.rawBytes(clip, settings);
        // The expected size as a rounded percentage of the file's: 3 GB from 8 GB is 37.5 and
        // shows as 38%. The lower limit of 1 avoids a division by zero for a file size of 0.
        const long long percent =
            std::llround(double(expected) / double(std::max<uint64_t>(clip.fileSize, 1)) * 100);
        // With a bit-rate ratio the size is labelled exact. With a quality level it depends on the
        // pictures, so the label tells whether a measurement for this clip and these settings is
        // already there or still awaited.
        const std::string status = !settings.mode.isCQ() ? L("raw.sizeExact")
                                   : model_.measuredPerFrame().count(AppModel::probeKey(clip, settings))
                                       ? L("raw.sizeMeasured")
                                       : L("raw.sizeMeasuring");
        lines.push_back(clip.url.filename().string());
        lines.push_back(Estimator::format(clip.fileSize) + " → ~" + Estimator::format(expected) + " (" +
                        std::to_string(percent) + "%)");
        lines.push_back(status);
    }
    if (lines == shownClips_) return;
    shownClips_ = lines;

    QLayout* rows = clips_->layout();
    // takeAt() hands the layout item to the caller, and deleting the item doesn't delete its
    // widget, so both are deleted. Each widget takes its labels and inner layout along.
    while (QLayoutItem* old = rows->takeAt(0)) {
        delete old->widget();
        delete old;
    }
    const QFont caption = styledFont(font(), TextStyle::caption);
    // Two clips make six strings, with rows starting at 0 and 3. Adding to i instead of
    // subtracting from size() keeps the test right for an empty list, where an unsigned size() - 2
    // would wrap around.
    for (size_t i = 0; i + 2 < lines.size(); i += 3) {
        auto* row = new QWidget;
        row->setObjectName("clipRow");
        auto* line = new FlowLayout(row, 6, 2);
        // Shortening in the middle keeps the start of the name and its extension readable, and the
        // fixed width lines up the sizes of all rows.
        auto* name = new ElidedLabel(Qt::ElideMiddle);
        name->setText(qs(lines[i]));
        name->setObjectName("clipName");
        name->setFixedWidth(180);
        auto* sizes = new QLabel(qs(lines[i + 1]));
        sizes->setObjectName("clipSizes");
        useSecondaryColour(sizes);
        auto* status = new QLabel(qs(lines[i + 2]));
        status->setObjectName("clipStatus");
        // A third, fainter shade for the status: the secondary colour with its alpha set to 0.6,
        // in a palette of this label only.
        QPalette tertiary = status->palette();
        tertiary.setColor(QPalette::WindowText, withAlpha(tertiary.color(QPalette::PlaceholderText), 0.6));
        status->setPalette(tertiary);
        // The cast gives the list a single element type, which it needs because name is an
        // ElidedLabel and the others are plain labels.
        for (QLabel* label : {static_cast<QLabel*>(name), sizes, status}) {
            label->setFont(caption);
            line->addWidget(label);
        }
        rows->addWidget(row);
    }
}

} // namespace kq
