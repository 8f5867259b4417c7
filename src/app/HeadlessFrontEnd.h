#pragma once

#include <QObject>

class TformMain;

// The front end for boxes without a display: every instrument log line goes to standard output,
// the operator's questions are answered by the headless operator, and the process ends when the
// core closes.
class HeadlessFrontEnd : public QObject {
    Q_OBJECT
public:
    explicit HeadlessFrontEnd(TformMain& main, QObject* parent = nullptr);
};
