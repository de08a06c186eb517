// The main window offscreen: controls, groups, log and result panel.
#include "app/LogView.h"
#include "app/QtEventLoop.h"
#include "app/Unit1.h"
#include "core/ControlGroups.h"
#include "device/DeviceTables.h"
#include "hid/HidBackend.h"
#include "hid/HidController.h"
#include "fakes/NullHidBackend.h"
#include "operations/MismatchReport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QMenu>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTextBlock>
#include <QPlainTextEdit>
#include <QTimer>
#include <QtTest>

namespace {

// One EXT-Download target that the system does not let us open.
class RefusedTarget : public NullHidBackend {
public:
    // Each scan builds the same single interface, so a repeated scan meets the same device again.
    // Its ids come from the first row of the built-in device table, which lets a form using those
    // tables take it for a target.
    std::vector<HidInterfaceInfo> Scan() override
    {
        HidInterfaceInfo info;
        info.Path = "/sys/devices/virtual/hidraw3";
        info.VendorID = BuiltInDeviceTables().DeviceTable[0].VendorID;
        info.ProductID = BuiltInDeviceTables().DeviceTable[0].ProductID;
        info.Caps.InputReportByteLength = 64;
        info.Caps.OutputReportByteLength = 64;
        info.CapsValid = true;
        info.InputValueCaps = {{0x01FF, 5}};
        return {info};
    }
    // Fails on every call, with a fixed text that the tests look for in the log.
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo&, std::string& error) override
    {
        error = "No permission to open /dev/hidraw3.";
        return nullptr;
    }
};

// Colour of every character of a log line, read back from the document.
QList<QColor> LineColours(QPlainTextEdit* edit, int line)
{
    // A fragment is a run of characters with one format. It is spread out to one colour per
    // character, so that list index and text column are the same and a wrong colour can be placed
    // exactly. An empty line gives an empty list.
    QList<QColor> colours;
    QTextBlock block = edit->document()->findBlockByNumber(line);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        for (int i = 0; i < fragment.length(); ++i)
            colours << fragment.charFormat().foreground().color();
    }
    return colours;
}

// The view holds every line logged so far (a line break counts two
// characters in the log's length and one in the view's text).
bool AllShown(const TForm1& form)
{
    // With n lines the view's text has n - 1 breaks, and adding the n blocks and 1 makes that 2n,
    // as in the log. Two lines of 15 characters: 31 + 2 + 1 = 34 = 2 * (15 + 2). For an empty log
    // this is false, because an empty document still has one block (0 + 1 + 1 against 0), so log
    // something before waiting on it.
    const QTextDocument* document = form.RichEdit1->document();
    return static_cast<std::size_t>(document->toPlainText().size() + document->blockCount() + 1) == form.LogLength();
}

// A chunk of 57 bytes read back with every byte different: a report of
// eight rows, each 57 characters wide.
void LogMismatchReport(TForm1& form)
{
    Session& session = form.State();
    CommandPacket packet{};
    packet[PacketField::Command] = CmdRead;
    SetPacketAddress(packet, 0x8039);
    packet[PacketField::Length] = PacketDataCapacity;
    for (int k = 0; k < PacketDataCapacity; ++k) {
        packet[PacketField::Data + k] = static_cast<std::uint8_t>(k);
        // The capture is indexed by device address, so the bytes go where the packet's address
        // points. A value never equals its complement (k = 1 is stored as 0xFE), which makes every
        // position a mismatch.
        session.ReadCapture[0x8039 + k] = static_cast<std::uint8_t>(~k);
    }
    ReportMismatches(session, packet, Colour::Gray, Colour::Green, Colour::Red, false);
}

}  // namespace

class TestUnit1 : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init() before each test function and each data row, and cleanup() after it, so
    // every test starts with a new form and an empty log. The null backend offers no target to
    // open.
    void init()
    {
        // The loop comes first because the form is constructed with a reference to it.
        loop = std::make_unique<QtEventLoop>();
        form = std::make_unique<TForm1>(nullptr, *loop, std::make_unique<NullHidBackend>(), tables, QStringList{});
    }
    void cleanup()
    {
        // The reverse of init(): the form must go while the loop it refers to still exists.
        form.reset();
        loop.reset();
    }

    void controlsStartAsTheFormDescribesThem_data()
    {
        // The name column must match a key of the map in the test function below. Bounds are x, y,
        // width and height inside the form, and enabled is the state before the event loop has
        // run, thus before the first device notice.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRect>("bounds");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("plug-in") << "StaticTextDevicePlugIn" << "Device plugin" << QRect(0, 0, 297, 33) << false;
        QTest::newRow("abort") << "BitBtn1" << "Abort" << QRect(0, 40, 297, 25) << true;
        QTest::newRow("download") << "ButtonDownload" << "Download" << QRect(0, 72, 297, 25) << false;
        QTest::newRow("label") << "Label1" << "On Board Download Restart Delay Time - 5 Second"
                               << QRect(0, 128, 244, 13) << true;
        QTest::newRow("detail") << "CheckBoxShowDetail" << "Show Detail" << QRect(0, 176, 145, 17) << true;
        QTest::newRow("i2c") << "CheckBoxI2CMode" << "I2C Mode" << QRect(152, 176, 145, 17) << true;
        QTest::newRow("connect") << "BitBtnConnect" << "Connect" << QRect(0, 200, 129, 33) << false;
        QTest::newRow("restart") << "BitBtnRestart" << "Reset -> Run" << QRect(152, 200, 145, 33) << false;
        // Takes the same place as the restart button in the row above. It is enabled but starts
        // hidden, which the next test checks.
        QTest::newRow("slave") << "ButtonMasterToSlave" << "Master->Slave" << QRect(152, 200, 145, 33) << true;
        QTest::newRow("verify only") << "CheckBoxVerifyOnly" << "Verify Only" << QRect(0, 240, 137, 17) << false;
        QTest::newRow("verify") << "CheckBoxVerify" << "Verify" << QRect(144, 240, 153, 17) << false;
        QTest::newRow("flash test") << "BitBtnFlashTest" << "Flash Test" << QRect(0, 264, 129, 25) << false;
        QTest::newRow("time") << "LabelTime" << "---" << QRect(136, 264, 161, 25) << true;
        QTest::newRow("clear") << "ButtonClearResult" << "Clear Result" << QRect(304, 292, 417, 25) << true;
        QTest::newRow("panel") << "PanelResult" << "---" << QRect(0, 320, 721, 41) << true;
    }
    void controlsStartAsTheFormDescribesThem()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(QRect, bounds);
        QFETCH(bool, enabled);
        const QMap<QString, QWidget*> widgets{
            {"StaticTextDevicePlugIn", form->StaticTextDevicePlugIn}, {"BitBtn1", form->BitBtn1},
            {"ButtonDownload", form->ButtonDownload}, {"Label1", form->Label1},
            {"CheckBoxShowDetail", form->CheckBoxShowDetail}, {"CheckBoxI2CMode", form->CheckBoxI2CMode},
            {"BitBtnConnect", form->BitBtnConnect}, {"BitBtnRestart", form->BitBtnRestart},
            {"ButtonMasterToSlave", form->ButtonMasterToSlave}, {"CheckBoxVerifyOnly", form->CheckBoxVerifyOnly},
            {"CheckBoxVerify", form->CheckBoxVerify}, {"BitBtnFlashTest", form->BitBtnFlashTest},
            {"LabelTime", form->LabelTime}, {"ButtonClearResult", form->ButtonClearResult},
            {"PanelResult", form->PanelResult}};
        // A name missing from the map yields a null pointer, so a misspelt row fails here instead
        // of crashing further down.
        QWidget* widget = widgets.value(name);
        QVERIFY(widget != nullptr);
        QString shown;
        // Check boxes and push buttons share QAbstractButton, so these two casts cover every
        // widget in the map. A widget of another kind would leave the text empty and fail the
        // comparison.
        if (auto* label = qobject_cast<QLabel*>(widget))
            shown = label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            shown = button->text();
        QCOMPARE(shown, text);
        QCOMPARE(widget->pos(), bounds.topLeft());
        QCOMPARE(widget->height(), bounds.height());
        // Labels may grow to the right to show their whole text.
        if (qobject_cast<QLabel*>(widget) && widget->width() > bounds.width())
            QVERIFY(widget->width() >= widget->fontMetrics().horizontalAdvance(text));
        else
            QCOMPARE(widget->width(), bounds.width());
        QCOMPARE(widget->isEnabled(), enabled);
        if (auto* box = qobject_cast<QCheckBox*>(widget))
            QVERIFY(!box->isChecked());
    }

    void windowAndValueControlsStartAsDescribed()
    {
        // No events have been processed since the form was built, so this is the title without the
        // "...0" that the first notice adds.
        QCOMPARE(form->windowTitle(), QString("QZ47 Flash Download App"));
        QCOMPARE(form->size(), QSize(721, 361));
        // Equal minimum and maximum sizes keep the user from resizing the window. The height of
        // 361 is where the result panel ends, 320 + 41.
        QCOMPARE(form->minimumSize(), form->maximumSize());
        QCOMPARE(form->ProgressBarDownload->minimum(), 0);
        QCOMPARE(form->ProgressBarDownload->maximum(), 15872);
        QCOMPARE(form->ProgressBarDownload->value(), 0);
        QCOMPARE(form->TrackBar1->minimum(), 1);
        QCOMPARE(form->TrackBar1->maximum(), 15);
        QCOMPARE(form->TrackBar1->value(), 5);
        QCOMPARE(form->TrackBar1->tickPosition(), QSlider::TicksBelow);
        QCOMPARE(form->ComboBox1->count(), 3);
        QCOMPARE(form->ComboBox1->itemText(0), QString("EXT-Download"));
        QCOMPARE(form->ComboBox1->itemText(1), QString("BootLoader"));
        QCOMPARE(form->ComboBox1->itemText(2), QString("On Board"));
        // An index of -1 means that no entry is selected, although the list is already filled.
        QCOMPARE(form->ComboBox1->currentIndex(), -1);
        QVERIFY(form->RichEdit1->isReadOnly());
        QVERIFY(form->ButtonMasterToSlave->isHidden());
        QCOMPARE(form->TimerTmo->Enabled(), false);
        QCOMPARE(form->TimerTmo->Interval(), 7000u);
        // No mode selected yet: the EXT-Download region.
        QCOMPARE(form->State().FlashRegion.Length, 0x8000);
        QCOMPARE(QString(form->State().FlashRegion.Caption), QString("(EXT) Write to Flash..."));
    }

    void firstNoticeWithoutTargetShowsNoDevice()
    {
        // The panel starts as "---". The macro runs the event loop until the first notice has been
        // handled, and the checks after it depend on that.
        QTRY_COMPARE(form->PanelResult->text(), QString("No Device."));
        QCOMPARE(form->PanelResult->palette().color(QPalette::WindowText), QColor(128, 128, 128));
        QCOMPARE(form->windowTitle(), QString("QZ47 Flash Download App...0"));
        for (QWidget* w : {static_cast<QWidget*>(form->StaticTextDevicePlugIn), static_cast<QWidget*>(form->ButtonDownload),
                           static_cast<QWidget*>(form->CheckBoxI2CMode), static_cast<QWidget*>(form->CheckBoxVerifyOnly),
                           static_cast<QWidget*>(form->CheckBoxVerify), static_cast<QWidget*>(form->BitBtnFlashTest),
                           static_cast<QWidget*>(form->BitBtnRestart), static_cast<QWidget*>(form->BitBtnConnect)})
            QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
        // Saves a picture only when the variable names a folder; the result of saving is not
        // checked.
        if (qEnvironmentVariableIsSet("QZ47_SCREENSHOT_DIR"))
            form->grab().save(qEnvironmentVariable("QZ47_SCREENSHOT_DIR") + "/window-no-device.png");
    }

    void refusedAccessIsLoggedOnce()
    {
        // The form from init() has the null backend, so this test builds its own. The loop is
        // declared before the form and is therefore destroyed after it.
        QtEventLoop refusedLoop;
        TForm1 refused(nullptr, refusedLoop, std::make_unique<RefusedTarget>(), BuiltInDeviceTables(), {});
        QTRY_COMPARE(refused.PanelResult->text(), QString("No Device."));
        QCOMPARE(refused.RichEdit1->toPlainText(), QString("No permission to open /dev/hidraw3."));
        // A second device change meets the same refusal. The block count must stay at 1, so the
        // message was not added again.
        refused.HidCtrl->OnDeviceChange();
        QCOMPARE(refused.RichEdit1->document()->blockCount(), 1);

        // With tables of its own, the installed rule does not cover the
        // device: the message names the command that writes the rule.
        QtEventLoop ownLoop;
        TForm1 own(nullptr, ownLoop, std::make_unique<RefusedTarget>(), BuiltInDeviceTables(), {});
        // Set before the event loop first runs, so the file is already known when the refusal is
        // logged.
        own.SetDeviceTablesFile("/etc/qz47/line.conf");
        QTRY_COMPARE(own.PanelResult->text(), QString("No Device."));
        const QString text = own.RichEdit1->toPlainText();
        QVERIFY2(text.startsWith("No permission to open /dev/hidraw3. "), qPrintable(text));
        QVERIFY2(text.contains("'qz47flash-cli udev-rules --device-table /etc/qz47/line.conf'"), qPrintable(text));
    }

    void busyControlsAndModeRule()
    {
        // Puts the controls in the state they have with a device present, so that the disabling
        // below has something to change.
        SetDeviceControls(*form, true);
        QVERIFY(form->BitBtnFlashTest->isEnabled());
        DisableBusyControls(*form, true);
        for (QWidget* w : {static_cast<QWidget*>(form->ButtonDownload), static_cast<QWidget*>(form->CheckBoxI2CMode),
                           static_cast<QWidget*>(form->CheckBoxVerifyOnly), static_cast<QWidget*>(form->CheckBoxVerify),
                           static_cast<QWidget*>(form->BitBtnFlashTest), static_cast<QWidget*>(form->BitBtnRestart),
                           static_cast<QWidget*>(form->BitBtnConnect), static_cast<QWidget*>(form->CheckBoxShowDetail),
                           static_cast<QWidget*>(form->ComboBox1), static_cast<QWidget*>(form->TrackBar1),
                           static_cast<QWidget*>(form->ButtonMasterToSlave)})
            QVERIFY(!w->isEnabled());
        // Abort and Clear Result stay usable while a command runs.
        QVERIFY(form->BitBtn1->isEnabled());
        QVERIFY(form->ButtonClearResult->isEnabled());

        // Index 2 is "On Board" in the mode list. After a download in this mode, Flash Test and
        // Connect must stay disabled while Download and the mode list come back.
        form->SetModeIndex(2);
        RestoreControlsAfterDownload(*form);
        QVERIFY(form->ButtonDownload->isEnabled());
        QVERIFY(!form->BitBtnFlashTest->isEnabled());
        QVERIFY(!form->BitBtnConnect->isEnabled());
        QVERIFY(form->ComboBox1->isEnabled());

        // The mode is still 2, yet the restore after a flash test must enable Flash Test and
        // Connect. The two restore functions therefore cannot replace each other.
        DisableBusyControls(*form, false);
        RestoreControlsAfterFlashTest(*form);
        QVERIFY(form->BitBtnFlashTest->isEnabled());
        QVERIFY(form->BitBtnConnect->isEnabled());
    }

    void sliderSetsTheLabel()
    {
        // setValue() emits the slider's change signal directly, so the label is already updated on
        // the next line without running the event loop. The text is compared letter for letter.
        form->TrackBar1->setValue(12);
        QCOMPARE(form->Label1->text(), QString("On Board Download Restart Delay Time - 12 Srcond."));
        QCOMPARE(form->RestartDelaySeconds(), 12);
    }

    void separatorThenRedLineKeepsEarlierColours()
    {
        // Only the third line carries the refresh flag. The two before it must keep their own
        // colours when the red line goes in, and the empty last line still counts as a line.
        form->LogLine("first", Colour::Green, false);
        form->LogSeparator();
        form->LogLine("failure", Colour::Red, true);
        form->LogLine("", Colour::Blue, false);
        // The last line has no refresh flag and reaches the view only once the event loop runs,
        // hence the wait. Four blocks also means that no spare empty one follows the last line.
        QTRY_COMPARE(form->RichEdit1->document()->blockCount(), 4);
        QCOMPARE(form->RichEdit1->document()->findBlockByNumber(1).text(), QString(30, '-'));
        QCOMPARE(LineColours(form->RichEdit1, 0), QList<QColor>(5, QColor(0, 128, 0)));
        QCOMPARE(LineColours(form->RichEdit1, 1), QList<QColor>(30, QColor(0, 0, 0)));
        QCOMPARE(LineColours(form->RichEdit1, 2), QList<QColor>(7, QColor(255, 0, 0)));
        QCOMPARE(form->RichEdit1->document()->findBlockByNumber(3).text(), QString());
        // Every line counts its break as two characters.
        QCOMPARE(form->LogLength(), std::size_t(5 + 2 + 30 + 2 + 7 + 2 + 0 + 2));
    }

    void recolouringLandsOnTheCharactersMeant()
    {
        form->LogLine("[W]8010: 00 01 02 03 ", Colour::Gray, false);
        // The log's length before a line is added is the position of that line's first character,
        // here 21 + 2 = 23. Recolouring takes such positions, not those of the view's document.
        const std::size_t start = form->LogLength();
        form->LogLine("[R]8010: 00 01 FF 03 ", Colour::Green, false);
        form->BeginLogUpdate();
        // The line's head "[R]8010: " has 9 characters and each byte takes 3, so byte 2 ("FF")
        // starts at column 9 + 3 * 2 = 15. A length of 2 colours its digits, columns 15 and 16,
        // and not the space after them.
        form->RecolourLog(start + 9 + 3 * 2, 2, Colour::Red);
        // Recolours the 9 characters of the head, columns 0 to 8. It lies before the range above,
        // so the order of the calls does not need to follow the text.
        form->RecolourLog(start, 9, Colour::Red);
        form->EndLogUpdate();
        QTRY_COMPARE(form->RichEdit1->document()->blockCount(), 2);
        QList<QColor> expected(21, QColor(0, 128, 0));
        for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16})
            expected[i] = QColor(255, 0, 0);
        QCOMPARE(LineColours(form->RichEdit1, 1), expected);
        QCOMPARE(LineColours(form->RichEdit1, 0), QList<QColor>(21, QColor(128, 128, 128)));
        // characterCount() includes the final paragraph mark, so one less is the end of the text.
        // Recolouring must not leave the cursor inside an earlier line.
        QCOMPARE(form->RichEdit1->textCursor().position(), form->RichEdit1->document()->characterCount() - 1);
    }

    void clearResultEmptiesTheLogAndKeepsThePanel()
    {
        form->ShowResult("Download Fail!", Colour::Red, true);
        form->SetTimeLabel("1.00 s");
        form->LogLine("line", Colour::Blue, false);
        // Sends the click straight to the button, so its handler has finished when the checks
        // begin.
        QTest::mouseClick(form->ButtonClearResult, Qt::LeftButton);
        QCOMPARE(form->RichEdit1->toPlainText(), QString());
        // The length has to return to 0 together with the text, since positions for recolouring
        // are counted from it.
        QCOMPARE(form->LogLength(), std::size_t(0));
        QCOMPARE(form->PanelResult->text(), QString("Download Fail!"));
        QCOMPARE(form->PanelResult->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        QCOMPARE(form->LabelTime->text(), QString("1.00 s"));
    }

    void linesOfOneTurnGoIntoTheViewTogether()
    {
        int inserts = 0;
        // contentsChange is emitted for each edit of the document, so the counter tells one joint
        // insert from 200 single ones.
        connect(form->RichEdit1->document(), &QTextDocument::contentsChange, this, [&inserts] { ++inserts; });
        for (int i = 0; i < 200; ++i)
            form->LogLine("Read 8000 ~ 8038...Success.", Colour::Green, false);
        // The event loop has not run yet, so the lines are only waiting and the document is
        // untouched.
        QCOMPARE(inserts, 0);
        QTRY_VERIFY(AllShown(*form));
        QCOMPARE(inserts, 1);
        QCOMPARE(form->RichEdit1->document()->blockCount(), 200);
        QCOMPARE(LineColours(form->RichEdit1, 199), QList<QColor>(27, QColor(0, 128, 0)));
        // A line with the refresh flag is in the view when the call returns.
        form->LogLine("No Response!", Colour::Red, true);
        // Plain QVERIFY on purpose: QTRY_VERIFY would run the event loop and hide a line that was
        // late.
        QVERIFY(AllShown(*form));
        QCOMPARE(LineColours(form->RichEdit1, 200), QList<QColor>(12, QColor(255, 0, 0)));
    }

    // A recolouring may reach lines already in the view and lines still on their way.
    void recolouringReachesShownAndWaitingLines()
    {
        form->LogLine("[S]8000: 00 01 ", Colour::Gray, false);
        QTRY_VERIFY(AllShown(*form));
        const std::size_t second = form->LogLength();
        // The event loop does not run between this line and the recolouring, so the first line is
        // in the view and this one is still waiting.
        form->LogLine("[R]8000: 00 FF ", Colour::Green, false);
        // The last three characters of the first line, its break, and the second line's first four.
        form->RecolourLog(second - 5, 9, Colour::Red);
        // Column 12 is 9 for the head plus 3 for the first byte, so these two characters are "FF".
        form->RecolourLog(second + 12, 2, Colour::Red);
        QTRY_VERIFY(AllShown(*form));
        QList<QColor> first(15, QColor(128, 128, 128));
        first[12] = first[13] = first[14] = QColor(255, 0, 0);
        QList<QColor> last(15, QColor(0, 128, 0));
        for (int i : {0, 1, 2, 3, 12, 13})
            last[i] = QColor(255, 0, 0);
        QCOMPARE(LineColours(form->RichEdit1, 0), first);
        QCOMPARE(LineColours(form->RichEdit1, 1), last);
    }

    void laterLinesShowFromTheirFirstCharacter()
    {
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->ClearLogForRun();  // the log has the focus, as during a run
        form->LogLine("Read...", Colour::Blue, false);
        LogMismatchReport(*form);
        // Wider than the view, so a horizontal scroll range exists and a sideways jump could
        // happen at all.
        form->LogLine(std::string(160, '-'), Colour::Black, false);
        QTRY_VERIFY(AllShown(*form));
        QScrollBar* sideways = form->RichEdit1->horizontalScrollBar();
        QTRY_VERIFY(sideways->maximum() > 0);  // there is something to scroll to
        form->LogLine("Read...Fail!", Colour::Red, false);
        QTRY_VERIFY(AllShown(*form));
        // Gives a late scroll, such as one that follows a layout, time to happen before the
        // positions are read.
        QTest::qWait(50);
        QCOMPARE(sideways->value(), 0);
        QScrollBar* vertical = form->RichEdit1->verticalScrollBar();
        QCOMPARE(vertical->value(), vertical->maximum());
    }

    void viewFollowsNewLinesOnlyFromTheBottom()
    {
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->ClearLogForRun();
        auto logLines = [this](int count) {
            for (int i = 0; i < count; ++i)
                form->LogLine("Write " + std::to_string(i), Colour::Green, false);
            QTRY_VERIFY(AllShown(*form));
            QTest::qWait(50);
        };
        QScrollBar* vertical = form->RichEdit1->verticalScrollBar();
        logLines(100);
        // Without a scroll range, value and maximum would both be 0 and the next check would prove
        // nothing.
        QVERIFY(vertical->maximum() > 0);
        QCOMPARE(vertical->value(), vertical->maximum());

        // The operator scrolls up to read: the view stays while lines arrive.
        vertical->setValue(5);
        logLines(100);
        QCOMPARE(vertical->value(), 5);
        // This line is inserted at once, and even that must not move the view away from where the
        // operator is reading.
        form->LogLine("No Response!", Colour::Red, true);
        QCOMPARE(vertical->value(), 5);

        // Back at the bottom, the view follows again.
        vertical->setValue(vertical->maximum());
        // Kept so that the check below can show that the range really grew and the view moved with
        // it.
        const int bottom = vertical->maximum();
        logLines(100);
        QVERIFY(vertical->maximum() > bottom);
        QCOMPARE(vertical->value(), vertical->maximum());
    }

    // Fixed pitch as the user sees it: every character takes the same room,
    // whatever the machine's fonts and their flags.
    void fontsDrawFixedPitch_data()
    {
        QTest::addColumn<QString>("firstChoice");
        // An empty first choice stands for the font the form itself uses for its log.
        QTest::newRow("log") << QString();
        QTest::newRow("proportional font asked first") << QString("DejaVu Sans");
        // Installed on many machines, and not flagged as monospace by fontconfig.
        QTest::newRow("unflagged monospace font asked first") << QString("Noto Sans Mono");
    }
    void fontsDrawFixedPitch()
    {
        QFETCH(QString, firstChoice);
        // QSKIP ends only the current data row; the rows after it still run.
        if (!firstChoice.isEmpty() && !QFontDatabase::hasFamily(firstChoice))
            QSKIP("font not installed");
        // A named family is only a first choice: for the proportional one, FixedPitchFont must
        // come back with a different, fixed-pitch font.
        const QFont font = firstChoice.isEmpty() ? form->RichEdit1->font() : FixedPitchFont({firstChoice}, 12);
        const QFontMetricsF metrics(font);
        QCOMPARE(metrics.horizontalAdvance('i'), metrics.horizontalAdvance('W'));
        // Measures a whole row as well, since kerning or rounding may leave single characters
        // equal and still shift a line. 57 is the width of a mismatch report's row.
        QCOMPARE(metrics.horizontalAdvance(QString(57, 'i')), metrics.horizontalAdvance(QString(57, 'W')));
        // The buttons must use a fixed pitch too. This does not depend on the first choice, so one
        // row checks it.
        if (firstChoice.isEmpty()) {
            const QFontMetricsF button(form->ButtonDownload->font());
            QCOMPARE(button.horizontalAdvance('i'), button.horizontalAdvance('W'));
        }
    }

    void saveLogAsWritesTheLogsLines()
    {
        form->LogLine("first", Colour::Green, false);
        form->LogSeparator();
        form->LogLine("", Colour::Blue, false);
        form->LogLine("last", Colour::Red, false);
        QTemporaryDir dir;
        const QString path = dir.filePath("run.txt");

        // The caller owns the menu, and the unique_ptr deletes it together with its actions.
        std::unique_ptr<QMenu> menu(form->Log().CreateContextMenu({}));
        QStringList texts;
        // Action texts may hold a mnemonic mark and, behind a tab, a shortcut: "&Copy\tCtrl+C"
        // becomes "Copy".
        for (QAction* action : menu->actions())
            texts << action->text().remove('&').section('\t', 0, 0);
        QVERIFY2(texts.contains("Copy") && texts.contains("Select All") && texts.contains("Save Log As..."),
                 qPrintable(texts.join(", ")));
        QAction* save = menu->findChild<QAction*>("SaveLogAs");
        QVERIFY(save != nullptr);
        QTimer answer;
        // The save dialog is modal and blocks trigger() until it is closed, so the answer has to
        // come from a timer that fires inside the dialog's own event loop. Ticks before the dialog
        // is active do nothing.
        QObject::connect(&answer, &QTimer::timeout, [&] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                // The operator types the path into the name field.
                auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
                QVERIFY(name != nullptr);
                name->setText(path);
                // QFileDialog makes accept() protected, while QDialog has it public. The call is
                // virtual, so the file dialog's own version still runs.
                static_cast<QDialog*>(dialog)->accept();
            }
        });
        // Must start before trigger(), which does not return while the dialog is open.
        answer.start(20);
        save->trigger();

        QFile file(path);
        // Opened without the Text flag, so the bytes are compared exactly as they are in the file,
        // line ends included.
        QVERIFY(file.open(QIODevice::ReadOnly));
        // A text file in the system's line ends.
#ifdef _WIN32
        QCOMPARE(file.readAll(), QByteArray("first\r\n" + QByteArray(30, '-') + "\r\n\r\nlast\r\n"));
#else
        // The separator's 30 dashes are followed by two line ends, its own and that of the empty
        // line, and the last line is ended as well.
        QCOMPARE(file.readAll(), QByteArray("first\n" + QByteArray(30, '-') + "\n\nlast\n"));
#endif

        QString error;
        // The folder "missing" was never created, so the file cannot be opened. Save() has to
        // return false and fill in the message.
        QVERIFY(!form->Log().Save(dir.filePath("missing/run.txt"), error));
        QVERIFY(!error.isEmpty());
    }

private:
    // Members are destroyed in reverse order, so the form would go before the loop and the tables
    // even without cleanup().
    DeviceTables tables;
    std::unique_ptr<QtEventLoop> loop;
    std::unique_ptr<TForm1> form;
};

// Supplies main() with a QApplication, which must exist before a widget is created.
QTEST_MAIN(TestUnit1)
#include "test_unit1.moc"
