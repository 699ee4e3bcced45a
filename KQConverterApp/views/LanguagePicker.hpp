#pragma once
// The first-run sheet in which the user picks the interface language: a click
// on a row switches at once, Continue (or Return) confirms and closes.
#include "AppModel.hpp"

#include <QDialog>

class QLabel;
class QPushButton;

namespace kq {

class LanguagePicker : public QDialog {
    Q_OBJECT

public:
    explicit LanguagePicker(AppModel& model, QWidget* parent = nullptr);
    AppLanguage choice() const { return choice_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Row {
        QPushButton* button;
        QLabel* name;
        QLabel* check;
    };
    void choose(AppLanguage language);
    void confirm();
    void refresh();

    AppModel& model_;
    AppLanguage choice_;
    QLabel* subtitle_;
    QPushButton* continue_;
    std::vector<Row> rows_;
};

} // namespace kq
