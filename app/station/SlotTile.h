#pragma once
// One slot of the station window: a large tile that can be read from a
// metre away. Grey while it waits, blue with the pass and its progress while
// its board runs, green PASS, red FAIL (or REFUSED) with the reason.
#include "station/StationModel.h"

#include <QColor>
#include <QFrame>

class QLabel;
class QProgressBar;

class SlotTile : public QFrame {
    Q_OBJECT
public:
    explicit SlotTile(QWidget* parent = nullptr);

    void Show(const SlotView& slot);

    // What the tile shows, for the tests.
    QColor Background() const { return background_; }
    QString Name() const;
    QString Verdict() const;  // "PASS", "FAIL", "RUN 42%", "waiting", "REFUSED"
    QString Detail() const;   // the pass under way, or the result and its reason
    QString Serial() const;
    QString UnitSerial() const;  // "unit 00000012"; empty without one
    bool Flagged() const { return flagged_; }

    static QColor ColourOf(SlotState state);

private:
    QLabel* name_;
    QLabel* verdict_;
    QLabel* detail_;
    QLabel* serial_;
    QLabel* unit_;
    QProgressBar* progress_;
    QColor background_;
    bool flagged_ = false;
};
