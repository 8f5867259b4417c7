#pragma once

#include <QObject>
#include <functional>

class QWidget;
struct FormPlacement;

// Keeps a window's placement record up to date as the window moves, resizes, shows and hides,
// so that every save of the configuration finds it current; tells when it shows or hides.
class PlacementKeeper : public QObject {
    Q_OBJECT
public:
    PlacementKeeper(QWidget& window, FormPlacement& placement,
                    std::function<void(bool showing)> showingChanged = {});

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void record();

    QWidget& window;
    FormPlacement& placement;
    std::function<void(bool)> showingChanged;
};
