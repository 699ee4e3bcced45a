#include "ContentView.hpp"

#include "Brand.hpp"
#include "Controls.hpp"
#include "Follow.hpp"
#include "H265View.hpp"
#include "LanguagePicker.hpp"
#include "Looks.hpp"
#include "PreviewSheet.hpp"
#include "QueuePane.hpp"
#include "RawView.hpp"
#include "RewrapView.hpp"
#include "SourcesView.hpp"
#include "ViewerPane.hpp"

#include "loc/AppInfo.hpp"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace kq {

namespace {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QProgressBar* progressBar(const char* name, QWidget* parent) {
    auto* progress = new QProgressBar(parent);
    progress->setObjectName(name);
    progress->setRange(0, 1000);
    progress->setTextVisible(false);
    progress->setFixedWidth(160);
    progress->setMaximumHeight(8);
    return progress;
}

// A status bar text, of fixed width when one is given.
template <typename Label>
Label* field(const char* name, int width, QWidget* parent, Qt::Alignment align = Qt::AlignLeft) {
    Label* label;
    if constexpr (std::is_same_v<Label, ElidedLabel>)
        label = new ElidedLabel(Qt::ElideMiddle, parent);
    else
        label = new Label(parent);
    label->setObjectName(name);
    if (width > 0) label->setFixedWidth(width);
    label->setAlignment(align | Qt::AlignVCenter);
    return label;
}

} // namespace

QString ContentView::percentText(double fraction) {
    return QString::number(static_cast<long long>(std::floor(fraction * 100))) + "%";
}

void ContentView::fillLanguageMenu(QMenu* menu, AppModel& model) {
    menu->clear();
    for (AppLanguage language : AppLanguage::allCases) {
        QAction* action = menu->addAction(qs(std::string(language.flag()) + " " + std::string(language.nativeName())));
        action->setObjectName(qs("lang." + std::string(language.id())));
        QObject::connect(action, &QAction::triggered, &model, [&model, language] { model.setLanguage(language); });
    }
}

ContentView::ContentView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("ContentView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolbar());
    layout->addWidget(divider(this));

    auto* upper = new QSplitter(Qt::Horizontal);
    upper->setObjectName("upper");
    upper->setChildrenCollapsible(false);
    upper->setMinimumHeight(380);
    auto* sources = new SourcesView(model_);
    sources->setMinimumWidth(300);
    sources->setMaximumWidth(460);
    upper->addWidget(sources);
    upper->addWidget(settingsColumn());
    upper->setStretchFactor(1, 1);
    upper->setSizes({340, 840});

    auto* lower = new QSplitter(Qt::Horizontal);
    lower->setObjectName("lower");
    lower->setChildrenCollapsible(false);
    lower->setMinimumHeight(230);
    QWidget* queue = new QueuePane(model_);
    queue->setMinimumWidth(720);
    QWidget* viewer = new ViewerPane(model_);
    viewer->setMinimumWidth(360);
    lower->addWidget(queue);
    lower->addWidget(viewer);
    lower->setStretchFactor(0, 1);
    lower->setSizes({720, 600});

    auto* split = new QSplitter(Qt::Vertical, this);
    split->setObjectName("split");
    split->setChildrenCollapsible(false);
    split->addWidget(upper);
    split->addWidget(lower);
    split->setStretchFactor(0, 1);
    split->setSizes({440, 320});
    layout->addWidget(split, 1);
    layout->addWidget(divider(this));
    layout->addWidget(statusBar());

    // Saved once, on the way out; running jobs are left to the application's exit.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
        if (saved_) return;
        saved_ = true;
        model_.saveSession();
    });
    followModel(this, model_, [this] { refresh(); });
    refresh();
}

QWidget* ContentView::toolbar() {
    auto* bar = new QWidget(this);
    bar->setObjectName("toolbar");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 8, 14, 8);
    row->setSpacing(8);
    auto* mark = new TavoMark(bar);
    mark->setFixedSize(20, 20);
    name_ = new QLabel(qs(AppInfo::name), bar);
    name_->setObjectName("appName");
    setHeadline(name_);
    row->addWidget(mark);
    row->addWidget(name_);
    row->addStretch(1);
    language_ = new QToolButton(bar);
    language_->setObjectName("languageMenu");
    language_->setAutoRaise(true);
    language_->setPopupMode(QToolButton::InstantPopup);
    language_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* menu = new QMenu(language_);
    fillLanguageMenu(menu, model_);
    language_->setMenu(menu);
    row->addWidget(language_);
    return bar;
}

QWidget* ContentView::settingsColumn() {
    auto* column = new QWidget;
    column->setObjectName("settingsColumn");
    column->setMinimumWidth(640);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* modeBar = new QWidget(column);
    modeBar->setObjectName("modeBar");
    auto* row = new QHBoxLayout(modeBar);
    row->setContentsMargins(16, 8, 16, 8);
    tabs_ = new SegmentedPicker(modeBar);
    tabs_->setFixedWidth(320);
    QStringList labels;
    for (Tab tab : allTabs) labels << qs(L("tab." + std::string(rawValue(tab))));
    tabs_->setSegments(labels);
    for (Tab tab : allTabs) tabs_->segment(int(tab))->setObjectName(qs("tab." + std::string(rawValue(tab))));
    connect(tabs_, &SegmentedPicker::picked, this, [this](int index) { model_.tab.set(allTabs.at(size_t(index))); });
    row->addWidget(tabs_);
    row->addStretch(1);
    layout->addWidget(modeBar);
    layout->addWidget(divider(column));

    paneHolder_ = new QVBoxLayout;
    paneHolder_->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(paneHolder_, 1);
    paneTab_ = model_.tab();
    pane_ = makePane(paneTab_);
    paneHolder_->addWidget(pane_);
    return column;
}

QWidget* ContentView::makePane(Tab tab) {
    switch (tab) {
    case Tab::raw:
        return new RawView(model_);
    case Tab::h265:
        return new H265View(model_);
    case Tab::rewrap:
        break;
    }
    return new RewrapView(model_);
}

QWidget* ContentView::statusBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName("statusBar");
    setCaption(bar);  // every item in caption size and the secondary colour
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 5, 14, 5);
    row->setSpacing(20);

    statusLine_ = field<ElidedLabel>("statusLine", 300, bar);
    row->addWidget(statusLine_);

    autoProgress_ = new QWidget(bar);
    autoProgress_->setObjectName("autoProgress");
    auto* autoRow = new QHBoxLayout(autoProgress_);
    autoRow->setContentsMargins(0, 0, 0, 0);
    autoRow->setSpacing(6);
    stepLabel_ = field<ElidedLabel>("stepLabel", 130, autoProgress_);
    queueTotal_ = field<QLabel>("queueTotal", 170, autoProgress_);
    autoBar_ = progressBar("autoBar", autoProgress_);
    autoPercent_ = field<QLabel>("autoPercent", 36, autoProgress_, Qt::AlignRight);
    queueETA_ = field<QLabel>("queueETA", 170, autoProgress_);
    for (QWidget* w : {static_cast<QWidget*>(stepLabel_), static_cast<QWidget*>(queueTotal_),
                       static_cast<QWidget*>(autoBar_), static_cast<QWidget*>(autoPercent_),
                       static_cast<QWidget*>(queueETA_)})
        autoRow->addWidget(w);
    row->addWidget(autoProgress_);

    batchProgress_ = new QWidget(bar);
    batchProgress_->setObjectName("batchProgress");
    auto* batchRow = new QHBoxLayout(batchProgress_);
    batchRow->setContentsMargins(0, 0, 0, 0);
    batchRow->setSpacing(6);
    batchBar_ = progressBar("batchBar", batchProgress_);
    batchPercent_ = field<QLabel>("batchPercent", 0, batchProgress_);
    batchRow->addWidget(batchBar_);
    batchRow->addWidget(batchPercent_);
    row->addWidget(batchProgress_);

    update_ = new QPushButton(bar);
    update_->setObjectName("update");
    update_->setDefault(true);
    connect(update_, &QPushButton::clicked, this, [this] { model_.downloadUpdate(); });
    row->addWidget(update_);
    row->addStretch(1);

    lastLog_ = field<ElidedLabel>("lastLog", 0, bar);
    lastLog_->setMinimumWidth(120);
    row->addWidget(lastLog_, 1);
    return bar;
}

void ContentView::refresh() {
    language_->setText(qs("🌐 " + std::string(model_.language().nativeName())));

    QStringList labels;
    for (Tab tab : allTabs) labels << qs(L("tab." + std::string(rawValue(tab))));
    tabs_->setSegments(labels);
    tabs_->setSelected(int(model_.tab()));
    if (model_.tab() != paneTab_) {
        // Only the current mode's pane exists.
        paneTab_ = model_.tab();
        QWidget* next = makePane(paneTab_);
        delete paneHolder_->replaceWidget(pane_, next);
        pane_->deleteLater();
        pane_ = next;
    }

    statusLine_->setText(qs(model_.statusLine()));
    const auto automatic = model_.pipeline.autoQueueProgress();
    autoProgress_->setVisible(automatic.has_value());
    if (automatic) {
        const auto step = model_.pipeline.currentStep();
        stepLabel_->setText(step ? qs(step->label) : QString());
        queueTotal_->setText(qs(L("queue.total", {automatic->done, automatic->total})));
        autoBar_->setValue(int(std::lround(std::clamp(automatic->fraction, 0.0, 1.0) * 1000)));
        autoPercent_->setText(percentText(automatic->fraction));
        queueETA_->setText(qs(model_.queueETA()));
    }
    const auto& batch = model_.batchProgress();
    batchProgress_->setVisible(!automatic && batch.has_value());
    if (batch) {
        batchBar_->setValue(int(std::lround(std::clamp(*batch, 0.0, 1.0) * 1000)));
        batchPercent_->setText(percentText(*batch));
    }
    const QString tip = qs(L("queue.totalProgress"));
    autoProgress_->setToolTip(tip);
    batchProgress_->setToolTip(tip);

    const auto& update = model_.updateAvailable();
    update_->setVisible(update.has_value());
    if (update) {
        update_->setText(qs("⬇ " + L("upd.footer", {*update})));
        update_->setToolTip(qs(L("upd.availableInfo", {AppInfo::version()})));
    }
    const auto& log = model_.log();
    lastLog_->setVisible(!log.empty());
    lastLog_->setText(log.empty() ? QString() : qs(log.back()));
    refreshSheets();
}

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshSheets();
}

void ContentView::refreshSheets() {
    // Sheets open over the shown window, never before it.
    if (model_.showLanguagePicker() && !languageSheet_ && isVisible()) {
        languageSheet_ = new LanguagePicker(model_, this);
        languageSheet_->setAttribute(Qt::WA_DeleteOnClose);
        connect(languageSheet_, &QDialog::finished, this, [this] {
            if (model_.showLanguagePicker()) model_.showLanguagePicker.set(false);
        });
        languageSheet_->open();
    } else if (!model_.showLanguagePicker() && languageSheet_) {
        languageSheet_->close();
    }
    if (model_.showPreview() && !previewSheet_ && isVisible()) {
        // A new sheet each time, so its own controls start at their defaults.
        previewSheet_ = new PreviewSheet(model_, this);
        previewSheet_->setAttribute(Qt::WA_DeleteOnClose);
        connect(previewSheet_, &QDialog::finished, this, [this] {
            if (model_.showPreview()) model_.showPreview.set(false);
        });
        previewSheet_->open();
    } else if (!model_.showPreview() && previewSheet_) {
        previewSheet_->close();
    }
}

} // namespace kq
