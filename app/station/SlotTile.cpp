/*
 * Draws one station slot as a coloured frame with text labels and a progress bar. The constructor
 * builds the child widgets once and ends with Show on a default SlotView, so a tile has content
 * before the first report. Each Show rewrites every widget from the view it is given and carries
 * nothing over from the last one. The text getters read the labels back, so they return the
 * displayed wording and not the raw slot fields.
 */
#include "app/station/SlotTile.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace {

QLabel* TileLabel(int pointSize, bool bold, QWidget* parent)
{
    auto* label = new QLabel(parent);
    QFont font = label->font();
    font.setPointSize(pointSize);
    font.setBold(bold);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Failed and Refused share one red, so only the verdict text tells them apart. A value outside the
// enumeration gives an invalid QColor.
QColor SlotTile::ColourOf(SlotState state)
{
    switch (state) {
    case SlotState::Waiting: return QColor(0x9e, 0x9e, 0x9e);
    case SlotState::Running: return QColor(0x15, 0x65, 0xc0);
    case SlotState::Passed: return QColor(0x2e, 0x7d, 0x32);
    case SlotState::Failed:
    case SlotState::Refused: return QColor(0xc6, 0x28, 0x28);
    }
    return {};
}

SlotTile::SlotTile(QWidget* parent) : QFrame(parent)
{
    // Without this the Window colour that Show sets would not be painted.
    setAutoFillBackground(true);
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(6);
    setMinimumSize(220, 170);
    auto* layout = new QVBoxLayout(this);
    name_ = TileLabel(15, true, this);
    verdict_ = TileLabel(34, true, this);
    detail_ = TileLabel(12, false, this);
    serial_ = TileLabel(11, false, this);
    unit_ = TileLabel(13, true, this);
    progress_ = new QProgressBar(this);
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(14);
    layout->addWidget(name_);
    layout->addWidget(verdict_, 1);
    layout->addWidget(progress_);
    layout->addWidget(detail_);
    layout->addWidget(serial_);
    layout->addWidget(unit_);
    // Has to come last, since Show writes to every label and to the bar.
    Show(SlotView{});
}

void SlotTile::Show(const SlotView& slot)
{
    background_ = ColourOf(slot.State);
    flagged_ = slot.Flagged;
    // A plain frame is drawn in the text colour: yellow for a flagged slot
    // (its boards keep failing: look at the fixture), else a darker shade.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, background_);
    palette.setColor(QPalette::WindowText, flagged_ ? QColor(0xff, 0xd6, 0x00) : background_.darker(130));
    setPalette(palette);
    // Child widgets inherit the frame's palette, so without a white of their own the labels would
    // be written in the border colour, yellow on a flagged slot.
    for (QLabel* label : {name_, verdict_, detail_, serial_, unit_}) {
        QPalette text = label->palette();
        text.setColor(QPalette::WindowText, Qt::white);
        label->setPalette(text);
    }

    // Name() returns the suffix too: a flagged slot "A" reads back as "A  - CHECK FIXTURE".
    name_->setText(QString::fromStdString(slot.Name) + (flagged_ ? QStringLiteral("  - CHECK FIXTURE") : QString()));
    const bool running = slot.State == SlotState::Running;
    progress_->setVisible(running);
    progress_->setValue(slot.Percent);
    QString verdict;
    QString detail;
    switch (slot.State) {
    case SlotState::Waiting:
        // A board that waits for its unit serial has a reason and no result
        // yet; a board that left keeps what it ended with.
        verdict = QStringLiteral("waiting");
        // Result "Fail" with Reason "no reply" gives "last: Fail (no reply)"; the reason alone
        // gives "no reply"; with neither the detail stays empty.
        if (!slot.Result.empty())
            detail = QStringLiteral("last: ") + QString::fromStdString(slot.Result);
        if (!slot.Reason.empty())
            detail += detail.isEmpty() ? QString::fromStdString(slot.Reason)
                                       : QStringLiteral(" (%1)").arg(QString::fromStdString(slot.Reason));
        break;
    case SlotState::Running:
        verdict = QStringLiteral("RUN %1%").arg(slot.Percent);
        detail = QString::fromStdString(slot.Stage);
        // A first attempt goes unmarked; Stage "Verify" on the second reads "Verify (attempt 2)".
        if (slot.Attempt > 1)
            detail += QStringLiteral(" (attempt %1)").arg(slot.Attempt);
        break;
    case SlotState::Passed:
        verdict = QStringLiteral("PASS");
        detail = QString::fromStdString(slot.Result);
        break;
    case SlotState::Failed:
    case SlotState::Refused:
        verdict = slot.State == SlotState::Failed ? QStringLiteral("FAIL") : QStringLiteral("REFUSED");
        detail = QString::fromStdString(slot.Reason);
        break;
    }
    verdict_->setText(verdict);
    detail_->setText(detail);
    serial_->setText(QString::fromStdString(slot.Serial));
    unit_->setText(slot.UnitSerial.empty() ? QString() : QStringLiteral("unit ") + QString::fromStdString(slot.UnitSerial));
}

QString SlotTile::Name() const
{
    return name_->text();
}
QString SlotTile::Verdict() const
{
    return verdict_->text();
}
QString SlotTile::Detail() const
{
    return detail_->text();
}
QString SlotTile::Serial() const
{
    return serial_->text();
}
QString SlotTile::UnitSerial() const
{
    return unit_->text();
}
