#include "app/LogView.h"

#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QPlainTextEdit>

#include <algorithm>

#include "core/WholeFile.h"

namespace {

// Tried after the families asked for, in this order.
const QStringList MonospaceFamilies{
    QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"), QStringLiteral("Noto Sans Mono"),
    QStringLiteral("Noto Mono"),        QStringLiteral("Ubuntu Mono"),     QStringLiteral("Cascadia Mono"),
    QStringLiteral("Consolas"),         QStringLiteral("Courier New"),     QStringLiteral("Menlo"),
    QStringLiteral("Monaco"),           QStringLiteral("Nimbus Mono PS"),  QStringLiteral("FreeMono"),
    QStringLiteral("Courier"),          QStringLiteral("monospace"),
};

QFont MonospaceRequest(const QString& family, int pixelSize)
{
    QFont font(family);
    font.setPixelSize(pixelSize);
    font.setFixedPitch(true);
    font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    font.setKerning(false);
    return font;
}

// What the user sees: narrow and wide letters, digits and punctuation all
// take the same room.
bool DrawsFixedPitch(const QFont& font)
{
    const QFontMetricsF metrics(font);
    const qreal narrow = metrics.horizontalAdvance(QStringLiteral("iiiiiiiiii"));
    return narrow > 0 && narrow == metrics.horizontalAdvance(QStringLiteral("WWWWWWWWWW")) &&
           narrow == metrics.horizontalAdvance(QStringLiteral("0000000000")) &&
           narrow == metrics.horizontalAdvance(QStringLiteral("[.]: ~-!  "));
}

QColor ToQColor(Colour colour)
{
    return QColor::fromRgb(static_cast<QRgb>(0xFF000000u | static_cast<std::uint32_t>(colour)));
}

// One format object per colour, so the view finds it without building it anew.
const QTextCharFormat& InkFormat(Colour colour)
{
    static const auto make = [](Colour c) {
        QTextCharFormat format;
        format.setForeground(ToQColor(c));
        return format;
    };
    static const QTextCharFormat black = make(Colour::Black), blue = make(Colour::Blue),
                                 green = make(Colour::Green), red = make(Colour::Red), gray = make(Colour::Gray);
    switch (colour) {
    case Colour::Blue: return blue;
    case Colour::Green: return green;
    case Colour::Red: return red;
    case Colour::Gray: return gray;
    case Colour::Black: break;
    }
    return black;
}

}  // namespace

QFont FixedPitchFont(const QStringList& families, int pixelSize)
{
    QStringList candidates = families;
    candidates << QFontDatabase::systemFont(QFontDatabase::FixedFont).family() << MonospaceFamilies;
    for (const QString& family : candidates) {
        const QFont font = MonospaceRequest(family, pixelSize);
        if (DrawsFixedPitch(font))
            return font;
    }
    // No candidate measured as fixed pitch. The system's fixed font is on the list even when
    // families is empty, so first() has an element.
    return MonospaceRequest(candidates.first(), pixelSize);
}

LogView::LogView(QPlainTextEdit* edit) : QObject(edit), edit_(edit)
{
    edit_->document()->setUndoRedoEnabled(false);
    flushTimer_.setSingleShot(true);
    connect(&flushTimer_, &QTimer::timeout, this, [this] { Flush(); });

    QScrollBar* vertical = edit_->verticalScrollBar();
    // Runs for scrolling by the operator and by code alike: at the maximum new lines are followed,
    // above it the view stays where it is.
    connect(vertical, &QScrollBar::valueChanged, this,
            [this, vertical](int value) { following_ = value >= vertical->maximum(); });
    // New lines raise the maximum before the value moves, so following_ still tells whether the
    // old end was in view.
    connect(vertical, &QScrollBar::rangeChanged, this, [this, vertical](int, int maximum) {
        if (following_)
            vertical->setValue(maximum);
    });

    edit_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(edit_, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        QMenu* menu = CreateContextMenu(position);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(edit_->viewport()->mapToGlobal(position));
    });
}

void LogView::Append(const QString& text, Colour colour)
{
    // Joins only lines that wait together; Flush makes the break after the document's last line.
    // The break gets an ink too, which keeps pendingInks_ as long as pendingText_.
    if (lineStarts_.size() > shownLines_) {
        pendingText_ += QLatin1Char('\n');
        pendingInks_.push_back(colour);
    }
    pendingText_ += text;
    pendingInks_.insert(pendingInks_.end(), static_cast<std::size_t>(text.size()), colour);
    lineStarts_.push_back(length_);
    length_ += static_cast<std::size_t>(text.size()) + 2;
    ScheduleFlush();
}

// One insert per turn of the event loop: the flush runs once the events in
// hand have been handled, or later while the last insert is too recent.
void LogView::ScheduleFlush()
{
    if (flushPosted_ || flushTimer_.isActive())
        return;
    flushPosted_ = true;
    QMetaObject::invokeMethod(this, [this] { OnFlushDue(); }, Qt::QueuedConnection);
}

void LogView::OnFlushDue()
{
    flushPosted_ = false;
    // A direct Flush or a Clear may have come before this queued call, and then nothing is left to
    // insert.
    if (lineStarts_.size() == shownLines_)
        return;
    constexpr qint64 interval = 1000 / InsertsPerSecond;
    // Qt runs a timer of 20 ms or less on Windows as a multimedia timer, and
    // wine starts a thread for each: the lines wait a few milliseconds longer.
    constexpr qint64 shortestTimer = 21;
    // The interval is 1000 / 30 = 33 ms. With 5 ms gone the timer runs 28 ms, with 20 ms gone 21
    // rather than 13; before the first insert there is no wait.
    const qint64 since = sinceInsert_.isValid() ? sinceInsert_.elapsed() : interval;
    if (since < interval)
        flushTimer_.start(static_cast<int>(std::max(interval - since, shortestTimer)));
    else
        Flush();
}

void LogView::Flush(bool repaint)
{
    if (lineStarts_.size() > shownLines_) {
        QTextCursor cursor(edit_->document());
        cursor.movePosition(QTextCursor::End);
        cursor.beginEditBlock();
        if (shownLines_ > 0)
            cursor.insertBlock();
        // Neighbours of one drawn colour go in as one piece, and insertText turns each '\n' into a
        // new block. A single empty line has no characters, so the loop does nothing for it.
        for (std::size_t at = 0; at < pendingInks_.size();) {
            const Colour ink = DrawnInk(at);
            std::size_t end = at + 1;
            while (end < pendingInks_.size() && DrawnInk(end) == ink)
                ++end;
            // fromRawData borrows the buffer of pendingText_ without a copy, so that string must
            // stay unchanged until the insert is done.
            cursor.insertText(QString::fromRawData(pendingText_.constData() + at, static_cast<qsizetype>(end - at)),
                              InkFormat(ink));
            at = end;
        }
        cursor.endEditBlock();
        shownLines_ = lineStarts_.size();
        pendingText_.clear();
        pendingInks_.clear();
        sinceInsert_.start();
        flushTimer_.stop();
        Follow();
    }
    if (repaint)
        edit_->viewport()->repaint();
}

// A view that shows the end of the log shows the new lines from their start.
void LogView::Follow()
{
    if (!following_)
        return;
    QScrollBar* vertical = edit_->verticalScrollBar();
    vertical->setValue(vertical->maximum());
    edit_->horizontalScrollBar()->setValue(0);
}

// Each change of colour costs the view a piece of its own. A space between
// two characters of one colour looks the same in theirs, so it is drawn in
// theirs: a mismatch row with every byte different is one piece, not 33.
Colour LogView::DrawnInk(std::size_t at) const
{
    const Colour ink = pendingInks_[at];
    // One black space between red characters is drawn red, but two in a row stay black, since each
    // has the other as a neighbour. The first and last pending characters keep their own colour.
    if (pendingText_[static_cast<qsizetype>(at)] != QLatin1Char(' ') || at == 0 || at + 1 >= pendingInks_.size())
        return ink;
    const Colour before = pendingInks_[at - 1];
    return before == pendingInks_[at + 1] ? before : ink;
}

std::size_t LogView::LineOf(std::size_t position) const
{
    const auto next = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), position);
    return static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, (next - lineStarts_.begin()) - 1));
}

std::size_t LogView::PendingIndex(std::size_t position, std::size_t line) const
{
    // A line break is two characters in the log and one in the pending text.
    return (position - lineStarts_[shownLines_]) - (line - shownLines_);
}

void LogView::Recolour(std::size_t position, std::size_t count, Colour colour)
{
    if (count == 0 || lineStarts_.empty())
        return;
    const std::size_t last = position + count - 1;
    const std::size_t firstLine = LineOf(position);
    const std::size_t lastLine = LineOf(last);
    if (firstLine < shownLines_) {
        // Each line break counts two characters here and one in the document.
        QTextDocument* document = edit_->document();
        // characterCount includes the closing separator of the last block, so the last valid
        // cursor position is one less.
        const int end = document->characterCount() - 1;
        const int from = std::min(static_cast<int>(position - firstLine), end);
        // A range that runs on into pending lines takes the document to its end; the part below
        // then starts at pending index 0.
        const int to = lastLine < shownLines_ ? std::min(static_cast<int>(last - lastLine) + 1, end) : end;
        QTextCursor cursor(document);
        cursor.setPosition(from);
        cursor.setPosition(to, QTextCursor::KeepAnchor);
        QTextCharFormat format;
        format.setForeground(ToQColor(colour));
        cursor.mergeCharFormat(format);
    }
    if (lastLine >= shownLines_) {
        const std::size_t from = firstLine >= shownLines_ ? PendingIndex(position, firstLine) : 0;
        const std::size_t to = std::min(PendingIndex(last, lastLine) + 1, pendingInks_.size());
        for (std::size_t at = from; at < to; ++at)
            pendingInks_[at] = colour;
    }
}

void LogView::Clear()
{
    flushTimer_.stop();
    pendingText_.clear();
    pendingInks_.clear();
    lineStarts_.clear();
    length_ = 0;
    shownLines_ = 0;
    edit_->clear();
    // Set after the clear, because the scroll bar's signals during it can write following_ too.
    following_ = true;
    edit_->horizontalScrollBar()->setValue(0);
}

QString LogView::Text()
{
    Flush();
    return edit_->document()->toPlainText();
}

bool LogView::Save(const QString& path, QString& error)
{
    QString text = Text();
    if (!lineStarts_.empty())
        text += QLatin1Char('\n');
    // Written whole: the result file's log is read by other programs while
    // the window rewrites it at every result.
    std::string message;
    if (!WriteWholeFile(path.toStdString(), text.toStdString(), message, WholeFileMode::Text)) {
        error = QString::fromStdString(message);
        return false;
    }
    return true;
}

// The caller owns the menu and must delete it, as the constructor's handler does through
// WA_DeleteOnClose.
QMenu* LogView::CreateContextMenu(const QPoint&)
{
    QMenu* menu = edit_->createStandardContextMenu();
    menu->addSeparator();
    QAction* save = menu->addAction(QStringLiteral("Save Log As..."));
    save->setObjectName(QStringLiteral("SaveLogAs"));
    connect(save, &QAction::triggered, this, [this] { SaveAs(); });
    return menu;
}

void LogView::SaveAs()
{
    QFileDialog dialog(edit_->window(), QStringLiteral("Save Log As"));
    dialog.setObjectName(QStringLiteral("SaveLogDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters({QStringLiteral("Text (*.txt)"), QStringLiteral("All files (*)")});
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    // exec runs an event loop of its own, so lines may be added while the dialog is open; Save
    // takes the log as it is afterwards.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().first();
    QString error;
    if (!Save(path, error))
        Append(QStringLiteral("Log not saved: %1: %2").arg(path, error), Colour::Red);
}
