// qz47flash-station JOB: the station window.
//
//   qz47flash-station JOB [--db FILE] [--line-db CONNINFO] [--operator NAME] [--allow-reflash] [--boards N] [--no-sound]
//                         [--simulate SCENARIO] [--simulate-late MS] [--simulate-swap MS]
//                         [--simulate-dump PREFIX] [--device-table FILE]
//
// QZ47_SIMULATE and QZ47_DEVICE_TABLES are read as the other programs read
// them. Opening the job is the only confirmation; once the station runs the
// window asks nothing.
#include "app/station/StationThread.h"
#include "app/station/StationWindow.h"
#include "run/station/StationOptions.h"
#include "station/Job.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>

namespace {

const QString Title = QStringLiteral("QZ47 Station");
const QString Usage = QStringLiteral("Usage: qz47flash-station JOB [--db FILE] [--line-db CONNINFO] [--operator NAME] [--allow-reflash]\n"
                                     "    [--boards N] [--no-sound] [--device-table FILE] [--simulate SCENARIO] [--simulate-late MS]\n"
                                     "    [--simulate-swap MS] [--simulate-dump PREFIX]");

// Needs the QApplication but not its event loop: the box runs a loop of its own and returns when
// it is closed. The 2 is handed back so that main can return it directly.
int Refuse(const QString& text)
{
    QMessageBox::critical(nullptr, Title, text);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    std::vector<std::string> args;
    for (const QString& arg : app.arguments().mid(1))
        args.push_back(arg.toStdString());
    StationOptions options;
    std::string error;
    switch (ParseStationArgs(args, options, error)) {
    case StationArgs::Run: break;
    case StationArgs::Help:
        QMessageBox::information(nullptr, Title, Usage);
        return 0;
    case StationArgs::BadUsage:
    case StationArgs::BadValue: return Refuse(Usage + QStringLiteral("\n") + QString::fromStdString(error));
    }

    // The job once here for the operator's name: asked before the station starts, never during.
    Job job;
    JobError jobError;
    if (!ReadJob(options.JobFile, job, jobError))
        return Refuse(QString::fromStdString(JobErrorText(options.JobFile, jobError)));
    if (options.Operator.empty() && job.OperatorName.empty()) {
        bool ok = false;
        const QString name = QInputDialog::getText(nullptr, Title, QStringLiteral("Operator:"), QLineEdit::Normal,
                                                   QString(), &ok);
        if (!ok || name.trimmed().isEmpty())
            return 2;
        options.Operator = name.trimmed().toStdString();
    }
    if (!options.Operator.empty())
        job.OperatorName = options.Operator;

    StationThread station(options, options.Sound);
    StationWindow* window = nullptr;
    bool closed = false;  // by the operator: the station's end that follows is no status of its own
    int result = 0;
    QObject::connect(&station, &StationThread::Opened, [&](bool ok, const QString& message, const QString& records) {
        if (!ok) {
            Refuse(message);
            result = 2;
            return;
        }
        window = new StationWindow(job, records);
        window->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(&station, &StationThread::Slots, window, &StationWindow::ShowSlots);
        QObject::connect(&station, &StationThread::Event, window, &StationWindow::ShowNotice);
        QObject::connect(&station, &StationThread::LineStatus, window, &StationWindow::ShowLineStatus);
        // Closed, the window deletes itself: the station's end must not reach it after that.
        QObject::connect(window, &QObject::destroyed, [&] {
            window = nullptr;
            closed = true;
            station.Stop();
        });
        window->resize(1024, 740);
        window->show();
    });
    QObject::connect(&station, &StationThread::Finished, [&](int status) {
        if (window == nullptr)
            app.quit();
        else
            window->ShowNotice(QStringLiteral("The station has stopped."));
        if (result == 0 && !closed)
            result = status;
    });
    app.setQuitOnLastWindowClosed(true);
    station.Start();
    const int loop = app.exec();
    station.Stop();
    return loop != 0 ? loop : result;
}
