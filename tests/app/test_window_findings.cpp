// The window and a HEX file the reader has findings for: each finding is a
// red log line, and the confirmation ends with them after its usual text.
#include "app/QtEventLoop.h"
#include "app/Unit1.h"
#include "device/DeviceTables.h"
#include "fakes/NullHidBackend.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QPlainTextEdit>
#include <QTimer>
#include <QtTest>

namespace {

// Answers the first message box with No and keeps its text and icon.
class BoxWatcher : public QObject {
public:
    // Create the watcher before the code that opens a box: a modal box holds up its caller in a
    // nested event loop, and this timer fires inside that loop to answer it.
    BoxWatcher()
    {
        timer_.setInterval(20);
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                text = box->text();
                icon = box->icon();
                box->button(QMessageBox::No)->click();
            }
        });
        timer_.start();
    }
    QString text;
    // Stays NoIcon until a box has been seen, so the check for Warning cannot pass when no box
    // opened.
    QMessageBox::Icon icon = QMessageBox::NoIcon;

private:
    QTimer timer_;
};

// Takes the colour from the character format of the block's first text fragment. The line counts
// from 0 and must exist and hold some text.
QColor LineColour(QPlainTextEdit* edit, int line)
{
    const QTextBlock block = edit->document()->findBlockByNumber(line);
    return block.begin().fragment().charFormat().foreground().color();
}

}  // namespace

class TestWindowFindings : public QObject {
    Q_OBJECT

private slots:
    void findingsAreRedLinesAndEndTheConfirmation_data()
    {
        QTest::addColumn<QString>("hex");
        QTest::addColumn<QStringList>("findings");
        // Sixteen data bytes, 00 to 0F, for address 8000. The bytes before the checksum add up to
        // 0x108, and F8 brings the low byte to 00, so this record gives no finding of its own.
        const QString record = ":10800000000102030405060708090A0B0C0D0E0FF8\n";
        const QString eof = ":00000001FF\n";
        QTest::newRow("not HEX") << "root:x:0:0:root:/root:/bin/bash\nbin:x:2:2::/bin:/usr/sbin/nologin\n"
                                 << QStringList{"Line 1 is not an Intel HEX record (no colon, or characters other "
                                                "than hex digits).",
                                                "Reading stopped at line 1 (a blank line or a byte count of 00); "
                                                "line 2 and those after it were not read.",
                                                "No data record: the file holds no firmware."};
        // The second record announces 0x10 = 16 data bytes, which makes 21 bytes with count,
        // address, type and checksum, but only 7 are there. The missing end record is a finding of
        // its own.
        QTest::newRow("cut off") << record + ":10801000101112"
                                 << QStringList{"Line 2 is shorter or longer than its byte count says (cut off?).",
                                                "No end-of-file record: the file may be cut off."};
        // The last data byte is 1F in place of 0F, which raises the sum by 0x10: E8 would fit, F8
        // does not.
        QTest::newRow("wrong checksum") << ":10800000000102030405060708090A0B0C0D0E1FF8\n" + eof
                                        << QStringList{"Line 1 has a wrong record checksum."};
        QTest::newRow("no data") << eof << QStringList{"No data record: the file holds no firmware."};
        QTest::newRow("no end record") << record << QStringList{"No end-of-file record: the file may be cut off."};
        // Sixteen bytes from FFF8: eight fill FFF8 to FFFF, the other eight would lie past the
        // end.
        QTest::newRow("bytes dropped") << record + ":10FFF800101112131415161718191A1B1C1D1E1F81\n" + eof
                                       << QStringList{"8 bytes beyond 0xFFFF were ignored."};
    }
    void findingsAreRedLinesAndEndTheConfirmation()
    {
        QFETCH(QString, hex);
        QFETCH(QStringList, findings);
        QTemporaryDir dir;
        const QString path = dir.filePath("fw.hex");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(hex.toUtf8());
        // Closing flushes the buffered text, so the form finds the whole file on disk.
        file.close();

        BoxWatcher watcher;
        QtEventLoop loop;
        // The constructor loads the file and returns only after the confirmation is answered, so
        // the watcher must already be running and its text can be checked without waiting.
        TForm1 form(nullptr, loop, std::make_unique<NullHidBackend>(), BuiltInDeviceTables(), {path});

        // No mode is selected at start-up: the text the window always shows,
        // with the boot-loader check, then the findings.
        QVERIFY2(watcher.text.startsWith("File: " + path + "\n\n\nChecksum: "), qPrintable(watcher.text));
        QVERIFY2(watcher.text.endsWith("\n\n" + findings.join('\n')), qPrintable(watcher.text));
        QCOMPARE(watcher.icon, QMessageBox::Warning);
        // The log shows its lines in the next turns of the event loop.
        QTRY_VERIFY(form.RichEdit1->document()->blockCount() >= findings.size());
        const QStringList log = form.RichEdit1->toPlainText().split('\n');
        QVERIFY2(log.mid(0, findings.size()) == findings, qPrintable(log.join('|')));
        for (int i = 0; i < findings.size(); ++i)
            QCOMPARE(LineColour(form.RichEdit1, i), QColor(255, 0, 0));
    }
};

QTEST_MAIN(TestWindowFindings)
#include "test_window_findings.moc"
