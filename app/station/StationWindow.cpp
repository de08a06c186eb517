/*
 * Lays out the station window and fills it from the values handed to its Show methods. The job
 * header is written once in the constructor, while tiles, counts, backlog line and notice are
 * replaced as new values come in. ShowSlots is the main path: it calls Arrange when the number of
 * slots changes, then gives each view to the tile with the same index. Tiles are kept for reuse,
 * so tiles_ may hold more than the shown_ in use.
 */
#include "app/station/StationWindow.h"

#include "app/station/SlotTile.h"

#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <cmath>

namespace {

QLabel* HeaderLabel(int pointSize, bool bold, QWidget* parent)
{
    auto* label = new QLabel(parent);
    QFont font = label->font();
    font.setPointSize(pointSize);
    font.setBold(bold);
    label->setFont(font);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

QString CountsText(const StationCounts& counts)
{
    return QStringLiteral("Passed %1     Failed %2     Refused %3     Yield %4 %")
        .arg(counts.Passed)
        .arg(counts.Failed)
        .arg(counts.Refused)
        .arg(counts.Yield(), 0, 'f', 1);
}

StationWindow::StationWindow(const Job& job, const QString& records, QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("QZ47 Station - ") + QString::fromStdString(job.Name));
    auto* layout = new QVBoxLayout(this);
    job_ = HeaderLabel(20, true, this);
    // One arg call with all four strings fills the markers in a single pass, so a job named "A%2"
    // is shown as it is; chained calls would substitute inside the name.
    job_->setText(QStringLiteral("Job %1     Checksum %2     %3%4")
                      .arg(QString::fromStdString(job.Name), QString::fromStdString(job.ImageChecksum),
                           QString::fromLatin1(JobModeWord(job.Mode)),
                           job.Verify ? QStringLiteral(", verify") : QString()));
    file_ = HeaderLabel(11, false, this);
    QString identity = QString::fromStdString(job.HexFile);
    if (!job.Station.empty())
        identity += QStringLiteral("     station ") + QString::fromStdString(job.Station);
    if (!job.Lot.empty())
        identity += QStringLiteral("     lot ") + QString::fromStdString(job.Lot);
    if (!job.OperatorName.empty())
        identity += QStringLiteral("     operator ") + QString::fromStdString(job.OperatorName);
    file_->setText(identity + QStringLiteral("\nRecords: ") + records);
    file_->setWordWrap(true);
    grid_ = new QGridLayout;
    grid_->setSpacing(12);
    counts_ = HeaderLabel(20, true, this);
    line_ = HeaderLabel(11, false, this);
    line_->setVisible(false);
    notice_ = HeaderLabel(11, false, this);
    layout->addWidget(job_);
    layout->addWidget(file_);
    layout->addLayout(grid_, 1);
    layout->addWidget(counts_);
    layout->addWidget(line_);
    layout->addWidget(notice_);
    // Needs counts_ to exist. No views matches shown_ = 0, so Arrange is skipped and only the
    // counts text is written.
    ShowSlots({}, {});
    notice_->setText(QStringLiteral("Waiting for boards..."));
}

// Makes missing tiles, hides surplus ones and places the first count row by row. The grid keeps
// columns it once had, so those beyond the new width get stretch 0 and claim no share of the spare
// width.
void StationWindow::Arrange(std::size_t count)
{
    while (tiles_.size() < count) {
        auto* tile = new SlotTile(this);
        tiles_.push_back(tile);
    }
    // As square a grid as the slots allow: 4 slots in 2 x 2, 6 in 3 x 2, 8 in 4 x 2.
    const int columns = std::max(1, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count)))));
    // Five to eight slots go in rows of 4, so 6 slots fill one row and put 2 in the next. Outside
    // that range the rounded-up square root decides: 3 slots get 2 columns, 9 get 3, 10 get 4.
    const int wide = count > 4 && count <= 8 ? 4 : columns;
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        // This only takes the tile out of the layout; it stays a child of the window, which
        // deletes it in the end.
        grid_->removeWidget(tiles_[i]);
        tiles_[i]->setVisible(i < count);
        if (i < count)
            grid_->addWidget(tiles_[i], static_cast<int>(i) / wide, static_cast<int>(i) % wide);
    }
    shown_ = count;
    // Every tile the same size, whatever its text.
    for (int column = 0; column < grid_->columnCount(); ++column)
        grid_->setColumnStretch(column, column < wide ? 1 : 0);
    for (int row = 0; row < grid_->rowCount(); ++row)
        grid_->setRowStretch(row, 1);
}

void StationWindow::ShowSlots(const std::vector<SlotView>& views, const StationCounts& counts)
{
    // Updates come far more often than the slot count changes, so the grid is rebuilt only then.
    // Afterwards tiles_ holds at least views.size() tiles, which the indexing below relies on.
    if (views.size() != shown_)
        Arrange(views.size());
    for (std::size_t i = 0; i < views.size(); ++i)
        tiles_[i]->Show(views[i]);
    // The :: is needed because the member CountsText() hides the free function of that name.
    counts_->setText(::CountsText(counts));
}

void StationWindow::ShowNotice(const QString& text)
{
    notice_->setText(text);
}

void StationWindow::ShowLineStatus(const QString& text)
{
    line_->setText(text);
    // Hidden while empty, so the line takes no height in the layout.
    line_->setVisible(!text.isEmpty());
}

QString StationWindow::JobText() const
{
    return job_->text() + QLatin1Char('\n') + file_->text();
}

QString StationWindow::CountsText() const
{
    return counts_->text();
}

QString StationWindow::LineStatusText() const
{
    return line_->text();
}
