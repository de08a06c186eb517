#include "app/QtEventLoop.h"
#include "app/Unit1.h"
#include "device/DeviceTables.h"
#include "run/Args.h"
#include "sim/DeviceSources.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdlib>
#include <exception>
#include <string>

namespace {

void ShowExceptionBox(const QString& message)
{
    QMessageBox::critical(nullptr, QStringLiteral("QZ47 Flash Download App"), message);
}

// Shows an exception that escapes an event handler; the event loop goes on.
class Application : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            ShowExceptionBox(QString::fromLocal8Bit(e.what()));
        } catch (...) {
            ShowExceptionBox(QString());
        }
        return false;
    }
};

const char* Setting(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// A file name from the environment, as the UTF-8 the core opens files with
// (getenv would give it in the ANSI code page on Windows).
std::string PathSetting(const char* name)
{
    return qEnvironmentVariable(name).toStdString();
}

}  // namespace

int main(int argc, char** argv)
{
    Application app(argc, argv);
    try {
        // Replacement device tables and the simulated targets are chosen by
        // the environment, so the command line stays one HEX file.
        DeviceTables tables = BuiltInDeviceTables();
        std::string error;
        const std::string tablesFile = PathSetting(DeviceTablesVariable);
        if (const std::string& path = tablesFile; !path.empty()) {
            if (!LoadDeviceTables(path, tables, error)) {
                ShowExceptionBox(QStringLiteral("Device tables %1 refused: %2")
                                     .arg(QString::fromStdString(path), QString::fromStdString(error)));
                return 2;
            }
        }
        QtEventLoop loop;
        QObject::connect(&app, &QGuiApplication::lastWindowClosed, [&loop] { loop.Terminate(); });
        QObject::connect(&app, &QCoreApplication::aboutToQuit, [&loop] { loop.Terminate(); });
        const char* simulate = Setting(SimulateVariable);
        auto backend = MakeHidBackend(loop, tables, simulate != nullptr ? simulate : "", error);
        if (!backend) {
            ShowExceptionBox(QString::fromStdString(error));
            return 2;
        }
        QStringList args = QCoreApplication::arguments();
        args.removeFirst();
        TForm1 form(nullptr, loop, std::move(backend), tables, args);
        form.SetDeviceTablesFile(tablesFile);
        form.SetResultFile(qEnvironmentVariable("QZ47_RESULT_FILE"));
        form.show();
        QApplication::exec();
    } catch (const std::exception& e) {
        ShowExceptionBox(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        ShowExceptionBox(QString());
    }
    return 0;
}
