// The station window offscreen: the tiles of each slot state, what stays in
// view, the size, and a station of two simulated slots shown as it runs.
#include "app/station/SlotTile.h"
#include "app/station/StationThread.h"
#include "app/station/StationWindow.h"
#include "station/Records.h"
#include "station/Sha256.h"
#include "TestPaths.h"

#include <QFileInfo>
#include <QFontDatabase>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

#include <fstream>

// The first two tests hand made-up slot views straight to the widgets; the third lets a running
// station send them by signal and then compares the records with what was shown.
class TestStationWindow : public QObject {
    Q_OBJECT
private slots:
    void TilesShowEachState();
    void JobStaysInViewAndEightSlotsFitA1024x768Screen();
    void AStationOfTwoSimulatedSlotsIsShownAsItRuns();
};

namespace {

// Only a running slot gets a stage text, and Attempt is 1, so a test of retries must raise it
// itself. UnitSerial stays unset, which the tile must show as no text.
SlotView View(SlotState state, int percent = 0, const char* result = "", const char* reason = "", bool flagged = false)
{
    SlotView slot;
    slot.Location = "usb-0000:00:14.0-1.2";
    slot.Name = "left";
    slot.State = state;
    slot.Serial = "SN-0042";
    slot.Percent = percent;
    slot.Stage = state == SlotState::Running ? "Write to Flash..." : "";
    slot.Attempt = 1;
    slot.Result = result;
    slot.Reason = reason;
    slot.Flagged = flagged;
    return slot;
}

Job DemoJob()
{
    Job job;
    job.Name = "touch-fw-2.3";
    job.HexFile = "/srv/fw/touch-fw-2.3.hex";
    job.ImageChecksum = "00BF-317D";
    job.Station = "bench-1";
    return job;
}

}  // namespace

void TestStationWindow::TilesShowEachState()
{
    struct Case {
        SlotView slot;
        QColor colour;
        QString verdict;
        QString detail;
    };
    const QColor grey(0x9e, 0x9e, 0x9e), blue(0x15, 0x65, 0xc0), green(0x2e, 0x7d, 0x32), red(0xc6, 0x28, 0x28);
    // A waiting tile keeps the last result in view, with its reason in brackets; without a result
    // the reason stands alone. A failed tile shows the reason in place of the result.
    const Case cases[] = {
        {View(SlotState::Waiting), grey, "waiting", ""},
        {View(SlotState::Waiting, 0, "Download Success."), grey, "waiting", "last: Download Success."},
        {View(SlotState::Waiting, 0, "Download Fail!", "erase failed"), grey, "waiting",
         "last: Download Fail! (erase failed)"},
        {View(SlotState::Waiting, 0, "", "No unit serials left in this station's lease: cannot connect to the line database"),
         grey, "waiting", "No unit serials left in this station's lease: cannot connect to the line database"},
        {View(SlotState::Running, 42), blue, "RUN 42%", "Write to Flash..."},
        {View(SlotState::Passed, 100, "Download Success."), green, "PASS", "Download Success."},
        {View(SlotState::Failed, 0, "Download Fail!", "erase failed"), red, "FAIL", "erase failed"},
        {View(SlotState::Refused, 0, "", "already passed in this job"), red, "REFUSED", "already passed in this job"},
    };
    // One tile goes through all the cases, so each Show must also replace what the case before
    // left: the PASS case, for example, follows a blue RUN 42%.
    SlotTile tile;
    for (const Case& c : cases) {
        tile.Show(c.slot);
        QCOMPARE(tile.Background(), c.colour);
        // Background() is only what the tile reports; the palette holds the colour it is painted
        // with.
        QCOMPARE(tile.palette().color(QPalette::Window), c.colour);
        QCOMPARE(tile.Verdict(), c.verdict);
        QCOMPARE(tile.Detail(), c.detail);
        QCOMPARE(tile.Serial(), QStringLiteral("SN-0042"));
        QVERIFY(!tile.Flagged());
    }
    QCOMPARE(tile.UnitSerial(), QString());
    SlotView numbered = View(SlotState::Passed, 100, "Download Success.");
    numbered.UnitSerial = "QZ000012";
    tile.Show(numbered);
    QCOMPARE(tile.UnitSerial(), QStringLiteral("unit QZ000012"));
    // The suffix comes with the second attempt only: the running case above, with Attempt 1,
    // expects the bare stage text.
    SlotView retry = View(SlotState::Running, 10);
    retry.Attempt = 2;
    tile.Show(retry);
    QCOMPARE(tile.Detail(), QStringLiteral("Write to Flash... (attempt 2)"));
    tile.Show(View(SlotState::Failed, 0, "Download Fail!", "write failed", true));
    QVERIFY(tile.Flagged());
    QVERIFY(tile.Name().contains(QStringLiteral("CHECK FIXTURE")));
    QCOMPARE(tile.palette().color(QPalette::WindowText), QColor(0xff, 0xd6, 0x00));
}

void TestStationWindow::JobStaysInViewAndEightSlotsFitA1024x768Screen()
{
    StationWindow window(DemoJob(), QStringLiteral("/tmp/records.sqlite"));
    QVERIFY(window.JobText().contains(QStringLiteral("touch-fw-2.3")));
    QVERIFY(window.JobText().contains(QStringLiteral("/srv/fw/touch-fw-2.3.hex")));
    QVERIFY(window.JobText().contains(QStringLiteral("00BF-317D")));
    std::vector<SlotView> views;
    // Even indexes pass and odd ones run, so tiles 0 and 2, looked at below, both read PASS. Each
    // view gets a location of its own in place of the one they would share.
    for (int i = 0; i < 8; ++i) {
        views.push_back(View(i % 2 == 0 ? SlotState::Passed : SlotState::Running, 10 * i));
        views.back().Location = std::to_string(i + 1);
    }
    // These counts don't match the views (four passed, four running), so the text must come from
    // the counts: 7 of 7 + 1 gives 87.5 %.
    StationCounts counts;
    counts.Passed = 7;
    counts.Failed = 1;
    window.ShowSlots(views, counts);
    QCOMPARE(window.TileCount(), 8);
    QCOMPARE(window.CountsText(), QStringLiteral("Passed 7     Failed 1     Refused 0     Yield 87.5 %"));
    // Sizes follow the fonts: where the platform has none (offscreen under
    // wine), the layout is not measured and the test says so at its end.
    const bool fonts = !QFontDatabase::families().isEmpty();
    if (fonts) {
        const QSize least = window.minimumSizeHint();
        // Qt's size hints leave out the window frame, so a limit of 740 keeps 28 of the screen's
        // 768 rows for it.
        QVERIFY2(least.width() <= 1024 && least.height() <= 740,
                 qPrintable(QStringLiteral("needs %1 x %2").arg(least.width()).arg(least.height())));
    }
    window.resize(1024, 740);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Every tile on screen, wide enough, its verdict in large type.
    for (int i = 0; fonts && i < window.TileCount(); ++i) {
        const SlotTile* tile = window.Tile(i);
        // A widget's position is relative to its parent; mapTo gives it in the window's
        // coordinates, however deep the tile is nested.
        QVERIFY(window.rect().contains(QRect(tile->mapTo(&window, QPoint(0, 0)), tile->size())));
        QVERIFY(tile->width() >= 200);
    }
    const auto labels = window.Tile(0)->findChildren<QLabel*>();
    const auto verdict = std::find_if(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "PASS"; });
    QVERIFY(verdict != labels.end());
    // pointSize() is -1 for a font sized in pixels, so the verdict's font has to be set in points.
    QVERIFY((*verdict)->font().pointSize() >= 30);
    // Fewer views later (a board's slot never goes away, but the layout must cope).
    views.resize(3);
    // Tile(3) is still asked for after this: a surplus tile is hidden and no longer counted, but
    // must remain valid.
    window.ShowSlots(views, counts);
    QCOMPARE(window.TileCount(), 3);
    QCOMPARE(window.Tile(2)->Verdict(), QStringLiteral("PASS"));
    QVERIFY(!window.Tile(3)->isVisible());
    // QSKIP returns from the test, so it comes last, after the checks that need no fonts.
    if (!fonts)
        QSKIP("no fonts on this platform: the layout's sizes were not measured");
}

void TestStationWindow::AStationOfTwoSimulatedSlotsIsShownAsItRuns()
{
    QTemporaryDir dir;
    // With its drive on Windows: the job's folder may be on another one.
    const std::string hex = QFileInfo(QString::fromStdString(SamplePath("ext-demo.hex"))).absoluteFilePath().toStdString();
    std::string sha;
    // The checksum is taken from the sample itself, so the job file still fits when the sample
    // changes.
    QVERIFY(Sha256OfFile(hex, sha));
    const std::string jobFile = dir.filePath(QStringLiteral("job.toml")).toStdString();
    {
        // The stream's block ends before the station starts, so the job file is closed and
        // complete when it is read. Only slot 2 is given a name here.
        std::ofstream job(jobFile);
        job << "name = \"window\"\nfile = \"" << hex << "\"\nimage_checksum = \"00BF-317D\"\nfile_sha256 = \"" << sha
            << "\"\nmode = \"ext\"\noperator = \"ann\"\n[slots]\n\"2\" = \"right\"\n";
    }
    StationOptions options;
    options.JobFile = jobFile;
    options.Database = dir.filePath(QStringLiteral("records.sqlite")).toStdString();
    // One part for each slot, joined by '+': the first runs clean, the second has a fault at the
    // erase, hence the PASS and "erase failed" expected below.
    options.Simulate.Scenario = "ext+ext:fault=status:4@erase";
    std::vector<SlotView> shown;
    QString records;
    bool opened = false;
    {
        // The block destroys the window, then the station, before the database is opened for
        // checking. The variables that the lambdas write to are declared outside it and outlive
        // both.
        StationThread station(options, false);
        // With the test object as context, the lambda runs in the test's thread. A failed QVERIFY2
        // leaves only the lambda, not the test, so opened stays false and is checked again after
        // the block.
        connect(&station, &StationThread::Opened, this, [&](bool ok, const QString& message, const QString& path) {
            QVERIFY2(ok, qPrintable(message));
            opened = ok;
            records = path;
        });
        Job job;
        job.Name = "window";
        StationWindow window(job, records);
        connect(&station, &StationThread::Slots, &window, &StationWindow::ShowSlots);
        connect(&station, &StationThread::Slots, this,
                [&](const std::vector<SlotView>& views, const StationCounts&) { shown = views; });
        // Started after the connections are made, since a signal sent before its connect would be
        // lost.
        station.Start();
        const auto states = [&] {
            QString text;
            for (const SlotView& v : shown)
                text += QString::fromStdString(v.Location + " " + SlotStateText(v.State) + " " + v.Reason + "; ");
            return text;
        };
        // The tile count is tested first, so that no tile is asked for before the first views have
        // arrived. The waiting macro runs the event loop, which delivers the station's queued
        // signals.
        QTRY_VERIFY2_WITH_TIMEOUT(window.TileCount() == 2 && window.Tile(0)->Verdict() == "PASS" &&
                                     window.Tile(1)->Verdict() == "FAIL",
                                  qPrintable(states()), 30000);
        QCOMPARE(window.Tile(0)->Background(), SlotTile::ColourOf(SlotState::Passed));
        QCOMPARE(window.Tile(1)->Name(), QStringLiteral("right"));
        QCOMPARE(window.Tile(1)->Detail(), QStringLiteral("erase failed"));
        QCOMPARE(window.CountsText(), QStringLiteral("Passed 1     Failed 1     Refused 0     Yield 50.0 %"));
    }
    QVERIFY(opened);
    // What the tiles showed is what the records hold.
    std::string message;
    auto store = RecordStore::Open(options.Database, message);
    QVERIFY2(store, message.c_str());
    std::vector<AttemptRecord> rows;
    QVERIFY(store->Query({}, rows, message));
    // Exactly one attempt for each slot: a failed erase must not have been tried again or recorded
    // twice.
    QCOMPARE(rows.size(), std::size_t(2));
    // Holds in whatever order the rows come: slot 1 must have succeeded and the other one failed.
    for (const AttemptRecord& row : rows)
        QCOMPARE(row.Success, row.Slot == "1");
}

// The test class is declared in a .cpp file, so its moc output has to be included here, after the
// class.
QTEST_MAIN(TestStationWindow)
#include "test_station_window.moc"
