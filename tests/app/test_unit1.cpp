// The main window offscreen: controls, groups, log and result panel.
#include "app/QtEventLoop.h"
#include "app/Unit1.h"
#include "core/ControlGroups.h"
#include "device/DeviceTables.h"
#include "hid/HidBackend.h"
#include "hid/HidController.h"
#include "fakes/NullHidBackend.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

namespace {

// One EXT-Download target that the system does not let us open.
class RefusedTarget : public NullHidBackend {
public:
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
    std::unique_ptr<HidConnection> Open(const HidInterfaceInfo&, std::string& error) override
    {
        error = "No permission to open /dev/hidraw3.";
        return nullptr;
    }
};

// Colour of every character of a log line, read back from the document.
QList<QColor> LineColours(QTextEdit* edit, int line)
{
    QList<QColor> colours;
    QTextBlock block = edit->document()->findBlockByNumber(line);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        for (int i = 0; i < fragment.length(); ++i)
            colours << fragment.charFormat().foreground().color();
    }
    return colours;
}

}  // namespace

class TestUnit1 : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        loop = std::make_unique<QtEventLoop>();
        form = std::make_unique<TForm1>(nullptr, *loop, std::make_unique<NullHidBackend>(), tables, QStringList{});
    }
    void cleanup()
    {
        form.reset();
        loop.reset();
    }

    void controlsStartAsTheFormDescribesThem_data()
    {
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
        QWidget* widget = widgets.value(name);
        QVERIFY(widget != nullptr);
        QString shown;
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
        QCOMPARE(form->windowTitle(), QString("QZ47 Flash Download App"));
        QCOMPARE(form->size(), QSize(721, 361));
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
        QCOMPARE(form->ComboBox1->currentIndex(), -1);
        QVERIFY(form->RichEdit1->isReadOnly());
        QVERIFY(form->RichEdit1->font().fixedPitch() || QFontInfo(form->RichEdit1->font()).fixedPitch());
        QVERIFY(form->ButtonMasterToSlave->isHidden());
        QCOMPARE(form->TimerTmo->Enabled(), false);
        QCOMPARE(form->TimerTmo->Interval(), 7000u);
        // No mode selected yet: the EXT-Download region.
        QCOMPARE(form->State().FlashRegion.Length, 0x8000);
        QCOMPARE(QString(form->State().FlashRegion.Caption), QString("(EXT) Write to Flash..."));
    }

    void firstNoticeWithoutTargetShowsNoDevice()
    {
        QTRY_COMPARE(form->PanelResult->text(), QString("No Device."));
        QCOMPARE(form->PanelResult->palette().color(QPalette::WindowText), QColor(128, 128, 128));
        QCOMPARE(form->windowTitle(), QString("QZ47 Flash Download App...0"));
        for (QWidget* w : {static_cast<QWidget*>(form->StaticTextDevicePlugIn), static_cast<QWidget*>(form->ButtonDownload),
                           static_cast<QWidget*>(form->CheckBoxI2CMode), static_cast<QWidget*>(form->CheckBoxVerifyOnly),
                           static_cast<QWidget*>(form->CheckBoxVerify), static_cast<QWidget*>(form->BitBtnFlashTest),
                           static_cast<QWidget*>(form->BitBtnRestart), static_cast<QWidget*>(form->BitBtnConnect)})
            QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
        if (qEnvironmentVariableIsSet("QZ47_SCREENSHOT_DIR"))
            form->grab().save(qEnvironmentVariable("QZ47_SCREENSHOT_DIR") + "/window-no-device.png");
    }

    void refusedAccessIsLoggedOnce()
    {
        QtEventLoop refusedLoop;
        TForm1 refused(nullptr, refusedLoop, std::make_unique<RefusedTarget>(), BuiltInDeviceTables(), {});
        QTRY_COMPARE(refused.PanelResult->text(), QString("No Device."));
        QCOMPARE(refused.RichEdit1->toPlainText(), QString("No permission to open /dev/hidraw3."));
        refused.HidCtrl->OnDeviceChange();
        QCOMPARE(refused.RichEdit1->document()->blockCount(), 1);
    }

    void busyControlsAndModeRule()
    {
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

        form->SetModeIndex(2);
        RestoreControlsAfterDownload(*form);
        QVERIFY(form->ButtonDownload->isEnabled());
        QVERIFY(!form->BitBtnFlashTest->isEnabled());
        QVERIFY(!form->BitBtnConnect->isEnabled());
        QVERIFY(form->ComboBox1->isEnabled());

        DisableBusyControls(*form, false);
        RestoreControlsAfterFlashTest(*form);
        QVERIFY(form->BitBtnFlashTest->isEnabled());
        QVERIFY(form->BitBtnConnect->isEnabled());
    }

    void sliderSetsTheLabel()
    {
        form->TrackBar1->setValue(12);
        QCOMPARE(form->Label1->text(), QString("On Board Download Restart Delay Time - 12 Srcond."));
        QCOMPARE(form->RestartDelaySeconds(), 12);
    }

    void separatorThenRedLineKeepsEarlierColours()
    {
        form->LogLine("first", Colour::Green, false);
        form->LogSeparator();
        form->LogLine("failure", Colour::Red, true);
        form->LogLine("", Colour::Blue, false);
        QCOMPARE(form->RichEdit1->document()->blockCount(), 4);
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
        const std::size_t start = form->LogLength();
        form->LogLine("[R]8010: 00 01 FF 03 ", Colour::Green, false);
        form->BeginLogUpdate();
        form->RecolourLog(start + 9 + 3 * 2, 2, Colour::Red);
        form->RecolourLog(start, 9, Colour::Red);
        form->EndLogUpdate();
        QList<QColor> expected(21, QColor(0, 128, 0));
        for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16})
            expected[i] = QColor(255, 0, 0);
        QCOMPARE(LineColours(form->RichEdit1, 1), expected);
        QCOMPARE(LineColours(form->RichEdit1, 0), QList<QColor>(21, QColor(128, 128, 128)));
        QCOMPARE(form->RichEdit1->textCursor().position(), form->RichEdit1->document()->characterCount() - 1);
    }

    void clearResultEmptiesTheLogAndKeepsThePanel()
    {
        form->ShowResult("Download Fail!", Colour::Red, true);
        form->SetTimeLabel("1.00 s");
        form->LogLine("line", Colour::Blue, false);
        QTest::mouseClick(form->ButtonClearResult, Qt::LeftButton);
        QCOMPARE(form->RichEdit1->toPlainText(), QString());
        QCOMPARE(form->LogLength(), std::size_t(0));
        QCOMPARE(form->PanelResult->text(), QString("Download Fail!"));
        QCOMPARE(form->PanelResult->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        QCOMPARE(form->LabelTime->text(), QString("1.00 s"));
    }

private:
    DeviceTables tables;
    std::unique_ptr<QtEventLoop> loop;
    std::unique_ptr<TForm1> form;
};

QTEST_MAIN(TestUnit1)
#include "test_unit1.moc"
