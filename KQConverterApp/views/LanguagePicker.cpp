/*
 * Builds a modal dialog with one row per interface language and keeps it in step with the model. A
 * click on a row stores the pick and hands it to the model at once, so the texts change language
 * while the dialog is still open. All texts that depend on the language, and the marking of the
 * chosen row, are written in one place, refresh, which runs after building, on showing, after a
 * pick and when the model reports a change.
 */
#include "LanguagePicker.hpp"

#include "Follow.hpp"
#include "Icons.hpp"
#include "Looks.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kq {

// Builds the fixed parts once; the subtitle and the Continue button have no text until the refresh
// at the end. The system default in choice_ only holds until showEvent reads the model's language.
LanguagePicker::LanguagePicker(AppModel& model, QWidget* parent)
    : QDialog(parent), model_(model), choice_(AppLanguage::systemDefault()) {
    setObjectName("LanguagePicker");
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(18);
    layout->setContentsMargins(30, 30, 30, 30);
    layout->setAlignment(Qt::AlignHCenter);

    auto* globe = new QLabel(this);
    setSymbol(globe, Symbol::globe, secondaryColour(this), 36);
    layout->addWidget(globe, 0, Qt::AlignHCenter);

    // The same words in every language: the one text the user can read before choosing.
    auto* title = new QLabel(QStringLiteral("Language · Idioma · Langue · Sprache · Lingua"), this);
    title->setFont(styledFont(title->font(), TextStyle::headline, QFont::Bold));
    layout->addWidget(title, 0, Qt::AlignHCenter);

    subtitle_ = new QLabel(this);
    subtitle_->setObjectName("subtitle");
    subtitle_->setWordWrap(true);
    subtitle_->setAlignment(Qt::AlignHCenter);
    subtitle_->setFixedWidth(360);
    setCaption(subtitle_);
    layout->addWidget(subtitle_, 0, Qt::AlignHCenter);

    auto* list = new QVBoxLayout;
    list->setSpacing(6);
    // Rows enter rows_ in the order of AppLanguage::allCases. refresh pairs the two by index, so
    // no language may be skipped here.
    for (AppLanguage language : AppLanguage::allCases) {
        Row row;
        row.button = new QPushButton(this);
        row.button->setObjectName(qs("lang." + std::string(language.id())));
        row.button->setFlat(true);
        row.button->setFixedWidth(300);
        // Buttons in a dialog are auto-default, so a focused row would take Return; this keeps
        // Return for Continue.
        row.button->setAutoDefault(false);
        auto* inside = new QHBoxLayout(row.button);
        inside->setContentsMargins(14, 8, 14, 8);
        auto* flag = new QLabel(row.button);
        flag->setPixmap(flagPixmap(language, 18));
        row.name = new QLabel(qs(language.nativeName()), row.button);
        row.name->setObjectName("name");
        QFont nameFont = row.name->font();
        nameFont.setPointSizeF(11.25);  // 15 pixels
        row.name->setFont(nameFont);
        row.check = new QLabel(row.button);
        row.check->setObjectName("check");
        setSymbol(row.check, Symbol::checkmark, accentColour(this));
        // The labels cover the button, so they let the mouse through to it.
        for (QLabel* label : {flag, row.name, row.check}) label->setAttribute(Qt::WA_TransparentForMouseEvents);
        inside->addWidget(flag);
        inside->addWidget(row.name);
        inside->addStretch(1);
        inside->addWidget(row.check);
        // A push button's size hint ignores a layout placed inside it, so the height comes from
        // that layout, margins included.
        row.button->setMinimumHeight(inside->sizeHint().height());
        connect(row.button, &QPushButton::clicked, this, [this, language] { choose(language); });
        list->addWidget(row.button);
        rows_.push_back(row);
    }
    layout->addLayout(list);

    continue_ = new QPushButton(this);
    continue_->setObjectName("continue");
    continue_->setDefault(true);
    connect(continue_, &QPushButton::clicked, this, &LanguagePicker::confirm);
    layout->addWidget(continue_, 0, Qt::AlignHCenter);

    followModel(this, model_, [this] { refresh(); });
    refresh();
}

// Takes the model's language anew each time, so a reopened dialog marks the current one and not an
// earlier pick.
void LanguagePicker::showEvent(QShowEvent* event) {
    choice_ = model_.language();
    refresh();
    QDialog::showEvent(event);
}

// choice_ is set before the model is told, so a refresh set off by the model already marks the new
// row.
void LanguagePicker::choose(AppLanguage language) {
    choice_ = language;
    model_.setLanguage(language);
    refresh();
}

// Sets the language again, so Continue also works for a user who clicked no row and keeps the
// marked one.
void LanguagePicker::confirm() {
    model_.setLanguage(choice_);
    model_.showLanguagePicker.set(false);
    accept();
}

void LanguagePicker::refresh() {
    subtitle_->setText(qs(L("lang.subtitle")));
    continue_->setText(qs(L("lang.continue")));
    for (size_t i = 0; i < rows_.size(); ++i) {
        const bool chosen = AppLanguage(AppLanguage::allCases[i]) == choice_;
        const Row& row = rows_[i];
        QFont font = row.name->font();
        font.setBold(chosen);
        row.name->setFont(font);
        row.check->setVisible(chosen);
        const QColor fill = chosen ? accentColour(this) : secondaryColour(this);
        row.button->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: 8px; }")
                                      .arg(cssColor(fill, chosen ? 0.18 : 0.08)));
    }
}

} // namespace kq
