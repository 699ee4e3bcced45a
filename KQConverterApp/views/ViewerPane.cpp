/*
 * Shows one of six stacked pages, chosen afresh from the model's state at every change. The pane
 * remembers the selection, queue and viewer key it last saw; when one of them differs it asks the
 * model to follow the selection or to schedule a render. The result comes back through the model
 * as an image, an error or neither, and refresh() turns that into a page. The finished dashboard
 * and the canvas picture are replaced only when their source has changed.
 */
#include "ViewerPane.hpp"

#include "Controls.hpp"
#include "ConvertDashboard.hpp"
#include "DoneDashboard.hpp"
#include "Follow.hpp"
#include "Icons.hpp"
#include "Looks.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace kq {

namespace {

// The scroll area takes its name from the page at this moment, so a page has to be named before it
// is passed in. The area becomes the page's owner.
QScrollArea* scrolling(QWidget* page) {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(page->objectName() + "Scroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(page);
    return scroll;
}

// A copy of the queue's ids in order, to compare with later: adding, removing and reordering clips
// all make it differ.
std::vector<Path> queueURLs(const AppModel& model) {
    std::vector<Path> urls;
    for (const QueueItem& item : model.items()) urls.push_back(item.id());
    return urls;
}

// The pages of the content area, in the order of their precedence.
enum Page { running, done, empty, picture, failed, rendering };

} // namespace

// The remembered values start as the model's present state, so the first refresh() finds no change
// and starts nothing. Following and rendering begin in showEvent().
ViewerPane::ViewerPane(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), seenSelection_(model.selection()), seenQueue_(queueURLs(model)),
      seenKey_(model.previews.viewerKey()) {
    setObjectName("viewerPane");
    setMinimumWidth(360);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(10, 6, 10, 6);
    header->setSpacing(10);
    title_ = new ElidedLabel(Qt::ElideMiddle, this);
    title_->setObjectName("viewerTitle");
    title_->setFont(styledFont(title_->font(), TextStyle::callout, QFont::Bold));
    busy_ = new Spinner(16, this);
    busy_->setObjectName("viewerBusy");
    look_ = new SegmentedPicker(this);
    look_->setObjectName("viewerLook");
    look_->setMinimumWidth(130);
    look_->setSegments({"Log", "Rec.709"});
    connect(look_, &SegmentedPicker::picked, this,
            [this](int i) { model_.previewLook.set(i == 1 ? PreviewLook::rec709 : PreviewLook::log); });
    compare_ = new QToolButton(this);
    compare_->setObjectName("viewerCompare");
    compare_->setIcon(symbolIcon(Symbol::compare, textColour(this)));
    connect(compare_, &QToolButton::clicked, this, [this] {
        if (const std::optional<QueueItem> item = model_.viewerItem()) model_.openPreview(*item);
    });
    header->addWidget(title_, 1);
    header->addWidget(busy_);
    header->addStretch();
    header->addWidget(look_);
    header->addWidget(compare_);
    column->addLayout(header);
    column->addWidget(divider(this));

    content_ = new QStackedWidget(this);
    content_->setObjectName("viewerContent");
    // The dashboards scroll where the pane is lower than they are tall.
    running_ = new ConvertDashboard(model_);
    running_->setObjectName("convertDashboard");
    // The pages must be added in the order of the Page enum, because refresh() uses its values as
    // stack indices.
    content_->addWidget(scrolling(running_));
    // An empty page stands in until the first batch is finished, so showDone() has a widget to
    // take out every time.
    doneScroll_ = scrolling(new QWidget);
    content_->addWidget(doneScroll_);

    empty_ = new QLabel(content_);
    empty_->setObjectName("viewerEmpty");
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setWordWrap(true);
    empty_->setFont(styledFont(empty_->font(), TextStyle::caption));
    useSecondaryColour(empty_);
    content_->addWidget(empty_);

    auto* framed = new QWidget(content_);
    framed->setObjectName("viewerPicture");
    auto* margin = new QVBoxLayout(framed);
    margin->setContentsMargins(6, 6, 6, 6);
    canvas_ = new ZoomCanvas(zoom_, framed);
    canvas_->setObjectName("viewerCanvas");
    canvas_->setBackdrop(4);
    margin->addWidget(canvas_);
    content_->addWidget(framed);

    // The warning symbol above the error's text, both red, in the middle.
    auto* failed = new QWidget(content_);
    failed->setObjectName("viewerFailed");
    auto* failedColumn = new QVBoxLayout(failed);
    failedColumn->setContentsMargins(12, 12, 12, 12);
    failedColumn->addStretch(1);
    auto* warning = new QLabel(failed);
    setSymbol(warning, Symbol::warning, systemRed, 20);
    failedColumn->addWidget(warning, 0, Qt::AlignHCenter);
    error_ = new QLabel(failed);
    error_->setObjectName("viewerError");
    error_->setAlignment(Qt::AlignCenter);
    error_->setWordWrap(true);
    error_->setFont(styledFont(error_->font(), TextStyle::caption));
    setTextColour(error_, systemRed);
    failedColumn->addWidget(error_);
    failedColumn->addStretch(1);
    content_->addWidget(failed);

    rendering_ = new QWidget(content_);
    rendering_->setObjectName("viewerRendering");
    auto* centred = new QVBoxLayout(rendering_);
    centred->addWidget(new Spinner(32, rendering_), 0, Qt::AlignCenter);
    content_->addWidget(rendering_);
    column->addWidget(content_, 1);

    followModel(this, model_, [this] { refresh(); });
    refresh();
}

// Each time the pane appears it brings the model up to date, as nothing here asks for a render
// before the first showing. The delay is shorter than the one used for changes in refresh().
void ViewerPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_.refreshLUTs();
    model_.followSelection();
    model_.previews.scheduleViewer(0.1);
}

void ViewerPane::showDone(const AppModel::BatchSummary& summary) {
    // refresh() comes here at every model change while a summary exists; an equal summary keeps
    // the dashboard that is already built.
    if (shownSummary_ == summary) return;
    shownSummary_ = summary;
    auto* built = new DoneDashboard(model_, summary);
    built->setObjectName("doneDashboard");
    // Its buttons change the model from their own click handlers.
    doneScroll_->takeWidget()->deleteLater();
    // setWidget() would delete a page still in the area at once, so the old one is taken out first
    // and left to deleteLater().
    doneScroll_->setWidget(built);
}

// Works in two halves: first it tells the model what has changed, then it reads the model's item,
// image and error and shows them.
void ViewerPane::refresh() {
    // The model decides the item to follow and when to render; the pane says when.
    if (model_.selection() != seenSelection_) {
        // The new value is remembered before the model is called, so a refresh set off by that
        // call does not see the same change again.
        seenSelection_ = model_.selection();
        model_.followSelection();
    }
    if (std::vector<Path> urls = queueURLs(model_); urls != seenQueue_) {
        seenQueue_ = std::move(urls);
        model_.followSelection();
    }
    // Read after the item has been followed, so a key that changed with the item is noticed in
    // this same pass.
    if (std::string key = model_.previews.viewerKey(); key != seenKey_) {
        seenKey_ = std::move(key);
        model_.previews.scheduleViewer(0.25);
    }

    const std::optional<QueueItem>& item = model_.viewerItem();
    title_->setText(item ? qs(item->clip.url.filename().string()) : qs(L("viewer.title")));
    busy_->setVisible(model_.viewerBusy());
    // The choice of look is taken away on the H.265 tab when its output is Rec.709.
    const bool lookAvailable =
        !(model_.tab() == Tab::h265 && model_.h265().colorSpace == OutputColorSpace::rec709);
    look_->setVisible(lookAvailable);
    look_->setSelected(model_.previewLook() == PreviewLook::rec709 ? 1 : 0);
    compare_->setToolTip(qs(L("viewer.compare")));
    compare_->setEnabled(item.has_value());

    const std::optional<RGBAImage>& image = model_.viewerImage();
    if (!image) {
        // Forgetting the address matters: a later picture could be given the same memory and would
        // otherwise pass for the one already shown.
        shownImage_ = nullptr;
        canvas_->setImage({}, {});
    } else if (image->pixels.data() != shownImage_) {  // a new picture always comes in a new buffer
        // The address serves only as an identity and is never read through. It saves converting
        // the picture at every refresh.
        shownImage_ = image->pixels.data();
        canvas_->setImage(toQImage(*image), QSize(image->width, image->height));
    }
    empty_->setText(qs(L("viewer.empty")));
    if (const std::optional<std::string>& error = model_.viewerError())
        error_->setText(qs(*error));

    // The order of the tests is the precedence: a running batch hides a summary, and a summary
    // hides the viewer. An image that is present wins over an error, and an item with neither is
    // taken to be rendering.
    if (model_.isRunning()) {
        content_->setCurrentIndex(running);
    } else if (const std::optional<AppModel::BatchSummary>& summary = model_.summary()) {
        showDone(*summary);
        content_->setCurrentIndex(done);
    } else if (!item) {
        content_->setCurrentIndex(empty);
    } else if (image) {
        content_->setCurrentIndex(picture);
    } else if (model_.viewerError()) {
        content_->setCurrentIndex(failed);
    } else {
        content_->setCurrentIndex(rendering);
    }
}

} // namespace kq
