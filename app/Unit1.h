#pragma once
#include "core/Operator.h"
#include "core/Session.h"

#include <QStringList>
#include <QWidget>

#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLabel;
class QProgressBar;
class QPushButton;
class QSlider;
class QPlainTextEdit;
class HidBackend;
class HidController;
class LogView;
class QtEventLoop;
struct DeviceTables;

// The main window: the controls, their handlers, and the operator's side of
// every operation of the core.
class TForm1 : public QWidget, public Operator {
    Q_OBJECT

public:
    // args: the command-line arguments, the program's own path not counted.
    TForm1(QWidget* owner, QtEventLoop& loop, std::unique_ptr<HidBackend> backend, const DeviceTables& tables,
           const QStringList& args);
    ~TForm1() override;
    // Device tables read from this file instead of the built-in ones: a
    // refused device's message names the command that writes their rule.
    void SetDeviceTablesFile(std::string path) { tablesFile_ = std::move(path); }
    // For scripts that drive the window from outside (there is no other way
    // to read it on every system): at once and at each result, the result
    // panel's text is added to this file as a line, and the log is saved
    // beside it (the same name with .log added).
    void SetResultFile(const QString& path);

    QLabel* StaticTextDevicePlugIn = nullptr;
    HidController* HidCtrl = nullptr;
    QPushButton* ButtonDownload = nullptr;
    QProgressBar* ProgressBarDownload = nullptr;
    QFileDialog* OpenDialog1 = nullptr;
    QPlainTextEdit* RichEdit1 = nullptr;
    OneShotTimer* TimerTmo = nullptr;
    QPushButton* BitBtnRestart = nullptr;
    QPushButton* BitBtnConnect = nullptr;
    QLabel* PanelResult = nullptr;
    QPushButton* ButtonClearResult = nullptr;
    QPushButton* BitBtn1 = nullptr;
    QCheckBox* CheckBoxShowDetail = nullptr;
    QPushButton* BitBtnFlashTest = nullptr;
    QCheckBox* CheckBoxVerifyOnly = nullptr;
    QCheckBox* CheckBoxVerify = nullptr;
    QCheckBox* CheckBoxI2CMode = nullptr;
    QLabel* LabelTime = nullptr;
    QComboBox* ComboBox1 = nullptr;
    QLabel* Label1 = nullptr;
    QSlider* TrackBar1 = nullptr;
    QPushButton* ButtonMasterToSlave = nullptr;

    Session& State() { return *session_; }
    LogView& Log() { return *log_; }
    QWidget* ControlWidget(Control control) const;

    // Event handlers.
    void ButtonDownloadClick(QObject* sender);
    void BitBtnRestartClick(QObject* sender);
    void BitBtnConnectClick(QObject* sender);
    void BitBtnFlashTestClick(QObject* sender);
    void BitBtn1Click(QObject* sender);
    void ButtonClearResultClick(QObject* sender);
    void ComboBox1Change(QObject* sender);
    void TrackBar1Change(QObject* sender);

    // Operator
    void LogLine(std::string_view text, Colour colour, bool refresh) override;
    std::size_t LogLength() const override;
    void RecolourLog(std::size_t position, std::size_t count, Colour colour) override;
    void BeginLogUpdate() override;
    void EndLogUpdate() override;
    void ClearLog() override;
    void ClearLogForRun() override;
    void ShowResult(std::string_view text, Colour colour, bool refresh) override;
    void SetTimeLabel(std::string_view text) override;
    void SetProgressRange(int min, int max) override;
    void SetProgressPosition(int position) override;
    int ModeIndex() const override;
    void SetModeIndex(int index) override;
    bool IsChecked(Control control) const override;
    int RestartDelaySeconds() const override;
    void SetEnabled(Control control, bool enabled) override;
    void SetMasterToSlaveShown(bool shown) override;
    void Focus(Control control) override;
    bool FocusIfForeground(Control control) override;
    std::string Caption() const override;
    void SetCaption(std::string_view caption) override;
    bool AskYesNo(std::string_view text, std::string_view title, MessageIcon icon) override;
    void ShowMessage(std::string_view text, std::string_view title, MessageIcon icon) override;
    void Tone(unsigned hz, unsigned ms) override;
    bool ChooseHexFile(std::string& path) override;

private:
    void WriteResultFile();
    void CreateControls();
    void BindHandlers();
    void ReportRefusedAccess();

    QtEventLoop& loop_;
    std::unique_ptr<HidController> hid_;
    std::unique_ptr<Session> session_;
    LogView* log_ = nullptr;  // owned by RichEdit1
    std::string lastReportedOpenError_;
    std::string tablesFile_;  // empty: the built-in tables
    QString resultFile_;
    bool everActive_ = false;  // the window has been the active window
};

// The one main window (set before its constructor body runs).
extern TForm1* Form1;
