#pragma once
// Views redraw from the model: the model announces a change before it makes
// it, so a view refreshes once on the next turn of the event loop, however many
// changes came in between.
#include "AppModel.hpp"

#include <QTimer>
#include <QWidget>

#include <functional>

namespace kq {

inline void followModel(QWidget* view, AppModel& model, std::function<void()> refresh) {
    auto* timer = new QTimer(view);
    timer->setSingleShot(true);
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, view, std::move(refresh));
    QObject::connect(&model, &AppModel::willChange, timer, [timer] {
        if (!timer->isActive()) timer->start();
    });
}

} // namespace kq
