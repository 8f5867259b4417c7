/*
 * Watches one window through an event filter and copies its maximised, visible and geometry state
 * into a placement record after every move, resize, state change, show or hide. Shows and hides
 * are also passed on to an optional callback.
 */
#include "gui/PlacementKeeper.h"

#include "config/Placement.h"

#include <QEvent>
#include <QWidget>

namespace {
constexpr int sizeableBorder = 2;
}

PlacementKeeper::PlacementKeeper(QWidget& window, FormPlacement& placement,
                                 std::function<void(bool)> showingChanged)
    : QObject(&window)
    , window(window)
    , placement(placement)
    , showingChanged(std::move(showingChanged)) {
    window.installEventFilter(this);
}

bool PlacementKeeper::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &window) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowStateChange:
            record();
            break;
        case QEvent::Show:
        case QEvent::Hide:
            record();
            if (showingChanged) showingChanged(event->type() == QEvent::Show);
            break;
        default:
            break;
        }
    }
    // Events are only observed: the base filter returns false, so the window still receives every
    // event.
    return QObject::eventFilter(watched, event);
}

void PlacementKeeper::record() {
    placement.maximized = window.isMaximized();
    placement.showing = window.isVisible();
    placement.borderStyle = sizeableBorder;
    // A maximised or minimised window keeps the place it goes back to.
    if (window.isMaximized() || window.isMinimized()) return;
    // geometry() is the client area without the window frame.
    const QRect frame = window.geometry();
    placement.left = frame.left();
    placement.top = frame.top();
    placement.width = frame.width();
    placement.height = frame.height();
}
