#pragma once
#include "core/Colour.h"

#include <QElapsedTimer>
#include <QFont>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstddef>
#include <vector>

class QMenu;
class QPlainTextEdit;

// A font of the given pixel size whose characters all have the same advance:
// the first of families (then of a list of common monospace families) that
// really draws "i" as wide as "W". Fontconfig does not flag every monospace
// font as fixed-pitch, so the advances decide, not the flag.
QFont FixedPitchFont(const QStringList& families, int pixelSize);

// The operation log on a text view. Lines are collected as they come and go
// into the view in one insert per event-loop turn, at most InsertsPerSecond
// times a second while lines keep coming; anything that shows a result or
// waits for the operator puts them in at once. The view follows new lines
// only while it shows the end of the log, and then from their first column.
class LogView : public QObject {
public:
    static constexpr int InsertsPerSecond = 30;

    explicit LogView(QPlainTextEdit* edit);

    // Positions count a line break as two characters, as the core does.
    void Append(const QString& text, Colour colour);
    std::size_t Length() const { return length_; }
    void Recolour(std::size_t position, std::size_t count, Colour colour);
    void Clear();

    // The lines collected so far go into the view now; with repaint the
    // view is also drawn before this returns.
    void Flush(bool repaint = false);

    // The log as plain text, one line per log line.
    QString Text();
    bool Save(const QString& path, QString& error);

    // The view's context menu: Copy, Select All and "Save Log As...".
    QMenu* CreateContextMenu(const QPoint& position);

private:
    void ScheduleFlush();
    void OnFlushDue();
    void Follow();
    void SaveAs();
    // Index in the pending text of a log position at or after the first pending line.
    std::size_t PendingIndex(std::size_t position, std::size_t line) const;
    std::size_t LineOf(std::size_t position) const;
    Colour DrawnInk(std::size_t at) const;

    QPlainTextEdit* edit_;
    // Where each line starts, counting a line break as two characters.
    std::vector<std::size_t> lineStarts_;
    std::size_t length_ = 0;
    std::size_t shownLines_ = 0;  // lines already in the view

    // Lines not yet in the view, joined by '\n', with a colour per character.
    QString pendingText_;
    std::vector<Colour> pendingInks_;

    bool flushPosted_ = false;
    QTimer flushTimer_;
    QElapsedTimer sinceInsert_;
    bool following_ = true;  // the view shows the end of the log
};
