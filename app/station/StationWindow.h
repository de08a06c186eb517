#pragma once
// The station window: the job's name, file and checksum always in view, one
// large tile per slot, the counts and the yield. It shows what it is given
// and asks nothing while the station runs.
#include "station/Job.h"
#include "station/StationModel.h"

#include <QWidget>

#include <vector>

class QGridLayout;
class QLabel;
class SlotTile;

class StationWindow : public QWidget {
    Q_OBJECT
public:
    explicit StationWindow(const Job& job, const QString& records, QWidget* parent = nullptr);

    // The slots as the station's model holds them now.
    void ShowSlots(const std::vector<SlotView>& views, const StationCounts& counts);
    // A line under the tiles: the last event, or why the station stopped.
    void ShowNotice(const QString& text);
    // The line database's backlog under the counts; empty: none.
    void ShowLineStatus(const QString& text);

    // For the tests.
    int TileCount() const { return static_cast<int>(shown_); }
    const SlotTile* Tile(int index) const { return tiles_.at(static_cast<std::size_t>(index)); }
    QString JobText() const;
    QString CountsText() const;
    QString LineStatusText() const;

private:
    void Arrange(std::size_t count);

    QLabel* job_;
    QLabel* file_;
    QLabel* counts_;
    QLabel* line_;
    QLabel* notice_;
    QGridLayout* grid_;
    std::vector<SlotTile*> tiles_;
    std::size_t shown_ = 0;  // tiles in use
};

// "Passed 7   Failed 1   Refused 0   Yield 87.5 %"
QString CountsText(const StationCounts& counts);
