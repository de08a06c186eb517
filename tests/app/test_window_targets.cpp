// The main window offscreen against simulated targets: Ready and No Device,
// and a whole Download with Verify in each mode.
#include "app/QtEventLoop.h"
#include "app/Unit1.h"
#include "device/DeviceTables.h"
#include "sim/SimBackend.h"
#include "device/FlashRegion.h"
#include "TestPaths.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QPlainTextEdit>
#include <QTimer>
#include <QtTest>

#include <algorithm>

namespace {

// Answers every message box that opens with Yes (or OK), as an operator would.
class BoxAnswerer : public QObject {
public:
    // Polls every 20 ms for an active modal box. The ticks arrive in the event loop that the open
    // box itself runs, so the answerer must exist before whatever opens the box.
    BoxAnswerer()
    {
        timer_.setInterval(20);
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts << box->text();
                QAbstractButton* button = box->button(QMessageBox::Yes);
                // button() gives null for a standard button the box does not have, which is how a
                // box with only OK is told from a question.
                if (button == nullptr)
                    button = box->button(QMessageBox::Ok);
                button->click();
            }
        });
        timer_.start();
    }
    QStringList texts;

private:
    QTimer timer_;
};

// One simulated target and a form connected to it. The form takes ownership of the backend, so sim
// is a plain pointer that may be used only while the form lives.
struct Rig {
    std::unique_ptr<QtEventLoop> loop = std::make_unique<QtEventLoop>();
    SimBackend* sim = nullptr;
    SimHandle target = 0;
    std::unique_ptr<TForm1> form;

    // A tableRow of -1 is for On Board only and takes the IDs from OnBoardRange; with another mode
    // the row indexes DeviceTable and must be valid. If args names a file, the form asks for
    // confirmation while it is being built, so a BoxAnswerer must be running first.
    Rig(TargetMode mode, int tableRow, const QStringList& args)
    {
        const DeviceTables& tables = BuiltInDeviceTables();
        auto backend = std::make_unique<SimBackend>(*loop);
        // Keep the pointer now: backend is null after the move into the form below.
        sim = backend.get();
        TargetConfig config;
        if (mode == TargetMode::OnBoard && tableRow < 0)
            config = DefaultTargetConfig(mode, 0, tables.OnBoardRange.VendorID, tables.OnBoardRange.FirstProductID);
        else
            config = DefaultTargetConfig(mode, tables.DeviceTable[tableRow].Variant,
                                         tables.DeviceTable[tableRow].VendorID,
                                         tables.DeviceTable[tableRow].ProductID);
        if (mode == TargetMode::OnBoard)
            config.Bridge = BridgeUsage::Config;
        // The target is added before the form exists, so the form's first scan can already find
        // it.
        target = sim->AddTarget(config, tables);
        form = std::make_unique<TForm1>(nullptr, *loop, std::move(backend), tables, args);
    }
    ~Rig()
    {
        // The form goes before the loop, because the form and the backend it was given both work
        // with that loop.
        form.reset();
        loop.reset();
    }
};

// The controls that the unplug test expects to find disabled together.
QList<QWidget*> EightControls(TForm1& f)
{
    return {f.StaticTextDevicePlugIn, f.ButtonDownload, f.CheckBoxI2CMode, f.CheckBoxVerifyOnly, f.CheckBoxVerify,
            f.BitBtnFlashTest, f.BitBtnRestart, f.BitBtnConnect};
}

}  // namespace

class TestWindowTargets : public QObject {
    Q_OBJECT

private slots:
    void onBoardTargetIsReadyUntilUnplugged()
    {
        Rig rig(TargetMode::OnBoard, -1, {});
        rig.form->show();
        QTRY_COMPARE(rig.form->PanelResult->text(), QString("Ready."));
        QCOMPARE(rig.form->PanelResult->palette().color(QPalette::WindowText), QColor(0, 0, 0));
        QCOMPARE(rig.form->ComboBox1->currentIndex(), 2);
        QCOMPARE(rig.form->ComboBox1->currentText(), QString("On Board"));
        QCOMPARE(rig.form->windowTitle(), QString("QZ47 Flash Download App...1"));
        QVERIFY(rig.form->ButtonDownload->isEnabled());
        QVERIFY(!rig.form->BitBtnFlashTest->isEnabled());  // not in On Board mode
        QCOMPARE(rig.form->State().FlashRegion.Length, 0x7000);

        // Unplugging only changes the simulation. The form has to notice by itself, so the test
        // waits for the text and then checks the rest at once.
        rig.sim->Unplug(rig.target);
        QTRY_COMPARE(rig.form->PanelResult->text(), QString("No Device."));
        QCOMPARE(rig.form->PanelResult->palette().color(QPalette::WindowText), QColor(128, 128, 128));
        for (QWidget* w : EightControls(*rig.form))
            QVERIFY(!w->isEnabled());
        // The session must let go of the device too, or later code could use one that is gone.
        QVERIFY(rig.form->State().DownloadDevice == nullptr);

        // The same handle comes back, and the form must return to Ready without being rebuilt.
        rig.sim->Plug(rig.target);
        QTRY_COMPARE(rig.form->PanelResult->text(), QString("Ready."));
    }

    // The first scan finds the target before the window manager makes the
    // new window active; Download still has the focus once it is.
    void downloadHasTheFocusOnceTheWindowIsFirstActive()
    {
        Rig rig(TargetMode::ExtDownload, 0, {});
        QTRY_COMPARE(rig.form->PanelResult->text(), QString("Ready."));
        // Checks the premise of the test: the target was found while the window was not active
        // yet.
        QVERIFY(!rig.form->isActiveWindow());
        rig.form->show();
        rig.form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(rig.form.get()));
        // QApplication::focusWidget() is null while no window of the application is active, so
        // this can be asked only after the wait above.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(rig.form->ButtonDownload));
    }

    void downloadWithVerify_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("result");
        QTest::newRow("EXT-Download") << int(TargetMode::ExtDownload) << 0 << "ext-demo.hex" << "Download Success.";
        QTest::newRow("BootLoader") << int(TargetMode::BootLoader) << 1 << "bootloader-demo.hex"
                                    << "Download Success.";
        // On Board ends with the automatic restart's own result text.
        QTest::newRow("On Board") << int(TargetMode::OnBoard) << -1 << "onboard-demo.hex"
                                  << "Restart Device -> Free Run...Success.";
    }
    void downloadWithVerify()
    {
        QFETCH(int, mode);
        QFETCH(int, row);
        QFETCH(QString, file);
        QFETCH(QString, result);
        BoxAnswerer answerer;
        const QString path = QString::fromStdString(SamplesDir() + "/") + file;
        Rig rig(static_cast<TargetMode>(mode), row, {path});
        // The preload's confirmation came first; the first scan ran while it was open.
        QVERIFY(!answerer.texts.isEmpty());
        QVERIFY(answerer.texts.first().startsWith("File: " + path));
        // The caption counts On Board targets only.
        const QString count = mode == int(TargetMode::OnBoard) ? "1" : "0";
        QVERIFY2(rig.form->windowTitle().startsWith("QZ47 Flash Download App..." + count + ", File: " + path + ", Checksum: "),
                 qPrintable(rig.form->windowTitle()));
        rig.form->show();
        QTRY_COMPARE(rig.form->PanelResult->text(), QString("Ready."));

        TargetFlash before = rig.sim->Target(rig.target).Flash();
        rig.form->TrackBar1->setValue(1);
        rig.form->CheckBoxVerify->setChecked(true);
        QTest::mouseClick(rig.form->ButtonDownload, Qt::LeftButton);

        QCOMPARE(rig.form->PanelResult->text(), result);
        QCOMPARE(rig.form->PanelResult->palette().color(QPalette::WindowText), QColor(0, 128, 0));
        QVERIFY(rig.form->LabelTime->text().endsWith(" s"));
        const QString log = rig.form->RichEdit1->toPlainText();
        QVERIFY(log.contains("Read...Pass."));
        QVERIFY(!log.contains("Fail!"));

        const Session& session = rig.form->State();
        const FlashRegionInfo region = session.FlashRegion;
        const TargetFlash& after = rig.sim->Target(rig.target).Flash();
        const auto start = static_cast<std::size_t>(region.StartAddress);
        const auto end = start + static_cast<std::size_t>(region.Length);
        QVERIFY(std::equal(after.begin() + start, after.begin() + end, session.FlashImage.begin() + start));
        QVERIFY(std::equal(after.begin(), after.begin() + start, before.begin()));
        QVERIFY(std::equal(after.begin() + end, after.end(), before.begin() + end));
        QVERIFY(rig.form->ButtonDownload->isEnabled() || rig.form->PanelResult->text() != "Download Success.");

        if (qEnvironmentVariableIsSet("QZ47_SCREENSHOT_DIR"))
            rig.form->grab().save(qEnvironmentVariable("QZ47_SCREENSHOT_DIR") + "/window-" +
                                  QString(QTest::currentDataTag()).replace(' ', '-') + ".png");
    }

    // The window stays responsive inside a run: Abort is clicked while the
    // write pass waits for replies, and the run ends after the current chunk.
    void abortDuringTheWritePass()
    {
        BoxAnswerer answerer;
        const QString path = QString::fromStdString(SamplePath("ext-demo.hex"));
        Rig rig(TargetMode::ExtDownload, 0, {path});
        rig.form->show();
        QTRY_COMPARE(rig.form->PanelResult->text(), QString("Ready."));
        QTimer abort;
        abort.setInterval(10);
        QObject::connect(&abort, &QTimer::timeout, [&] {
            if (rig.form->RichEdit1->toPlainText().contains("Write 8039 ~ 8071...Success.")) {
                QTest::mouseClick(rig.form->BitBtn1, Qt::LeftButton);
                abort.stop();
            }
        });
        abort.start();
        QTest::mouseClick(rig.form->ButtonDownload, Qt::LeftButton);

        QCOMPARE(rig.form->PanelResult->text(), QString("F/W Update Abort."));
        QCOMPARE(rig.form->PanelResult->palette().color(QPalette::WindowText), QColor(0, 0, 255));
        const QString log = rig.form->RichEdit1->toPlainText();
        QVERIFY(!log.contains("Read..."));
        QVERIFY(!log.contains("Write FFCE"));
        // The controls come back once the run has ended.
        QVERIFY(rig.form->ButtonDownload->isEnabled());
        QVERIFY(rig.form->ComboBox1->isEnabled());
    }
};

QTEST_MAIN(TestWindowTargets)
#include "test_window_targets.moc"
