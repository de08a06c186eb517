/*
 * Builds the flash program's window by hand and stands between its controls and the core. The
 * constructor makes the controls, then the HID controller, then the session that is given both,
 * and binds the handlers after that, as they need them all. A button click goes through a small
 * member to a free function that takes the session; other methods let the core read and change the
 * window. Log lines wait in LogView, so ShowResult, the boxes and the focus calls flush it first.
 */
#include "app/Unit1.h"

#include "app/LogView.h"
#include "app/QtEventLoop.h"
#include "core/ControlGroups.h"
#include "device/DeviceChange.h"
#include "hid/AccessHint.h"
#include "hid/HidController.h"
#include "image/ImageLoad.h"
#include "operations/Commands.h"
#include "device/FlashRegion.h"
#include "protocol/ReplyHandler.h"
#include "sound/Tone.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QWindow>
#include <QPlainTextEdit>

#include <algorithm>
#include <cstdio>

TForm1* Form1 = nullptr;

namespace {

const QString WindowCaption = QStringLiteral("QZ47 Flash Download App");

// The low 24 bits are read as red, green and blue and the top byte is filled in as full opacity:
// 0x00800000 becomes 0xFF800000, a dark red. LogView converts the same way, and the two must agree
// for the result panel to match the log.
QColor ToQColor(Colour colour)
{
    return QColor::fromRgb(static_cast<QRgb>(0xFF000000u | static_cast<std::uint32_t>(colour)));
}

// A mismatch row (57 characters) fits the log's width whole.
constexpr int LogFontPixels = 11;

const QColor Purple(0x80, 0x00, 0x80);
const QColor Teal(0x00, 0x80, 0x80);
const QColor Maroon(0x80, 0x00, 0x00);

// Written as a braced list in field order, so {Purple, 16, true, true} is purple, 16 pixels, bold
// and italic. A colour left out is an invalid QColor, and Apply then leaves the palette alone.
struct Look {
    QColor colour;
    int pixelSize = 0;  // 0: the window's default
    bool bold = false;
    bool italic = false;
    bool fixedPitch = false;
};

// Font colour and style; the disabled look stays the style's own grey.
void Apply(QWidget* widget, const Look& look)
{
    if (look.colour.isValid()) {
        QPalette palette = widget->palette();
        for (auto group : {QPalette::Active, QPalette::Inactive}) {
            palette.setColor(group, QPalette::WindowText, look.colour);
            palette.setColor(group, QPalette::ButtonText, look.colour);
            palette.setColor(group, QPalette::Text, look.colour);
        }
        widget->setPalette(palette);
    }
    // A fixed-pitch look must give its pixel size, since the size goes straight into the font
    // search. Other looks start from the widget's own font, and 0 keeps its size.
    QFont font = look.fixedPitch ? FixedPitchFont({}, look.pixelSize) : widget->font();
    if (look.pixelSize > 0)
        font.setPixelSize(look.pixelSize);
    font.setBold(look.bold);
    font.setItalic(look.italic);
    widget->setFont(font);
}

// A label grows to the right to show its whole text, as an auto-sized label does.
void FitLabelWidth(QLabel* label)
{
    // Measured with the label's current font, so the font has to be set first. The label does not
    // shrink: a text needing 260 widens a label of 244 to 260, and a shorter text later leaves it
    // there.
    const int needed = label->fontMetrics().horizontalAdvance(label->text()) + 2;
    if (needed > label->width())
        label->resize(needed, label->height());
}

// A file dialog follows the changes of the folder it shows, also while it is
// hidden; in a busy folder that costs the window its time during a run.
void WatchFolder(QFileDialog* dialog, bool watch)
{
    if (auto* model = dialog->findChild<QFileSystemModel*>())
        model->setOption(QFileSystemModel::DontWatchForChanges, !watch);
}

template <typename W>
W* Place(W* widget, int left, int top, int width, int height)
{
    widget->setGeometry(left, top, width, height);
    return widget;
}

QString ToQString(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QMessageBox::Icon ToBoxIcon(MessageIcon icon)
{
    switch (icon) {
    case MessageIcon::Question:
        return QMessageBox::Question;
    case MessageIcon::Warning:
        return QMessageBox::Warning;
    default:
        return QMessageBox::NoIcon;
    }
}

}  // namespace

TForm1::TForm1(QWidget* owner, QtEventLoop& loop, std::unique_ptr<HidBackend> backend, const DeviceTables& tables,
               const QStringList& args)
    : QWidget(owner), loop_(loop)
{
    Form1 = this;
    // Comes before the session, which is given this form and may use its widgets from then on.
    CreateControls();
    // The controller queues its first device-change notice through the event
    // loop; it is delivered after construction or in a nested loop of a box.
    hid_ = std::make_unique<HidController>(loop_, std::move(backend));
    HidCtrl = hid_.get();
    session_ = std::make_unique<Session>(*this, loop_, *hid_, tables);
    TimerTmo = session_->TimerTmo.get();
    BindHandlers();
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focused) {
        // Once set it stays set; FocusIfForeground reads it. windowHandle() is null until the
        // window has a native one, and the check of focused keeps two nulls from counting as a
        // match.
        everActive_ = everActive_ || (focused != nullptr && focused == windowHandle());
    });

    session_->DownloadDevice = nullptr;
    session_->BridgeDevice = nullptr;
    SelectRegionForMode(*session_);

    // The core takes file names as UTF-8 (toStdString's encoding), whatever the system's code page.
    std::vector<std::string> arguments;
    for (const QString& arg : args)
        arguments.push_back(arg.toStdString());
    PreloadCommandLine(*session_, arguments);
}

TForm1::~TForm1()
{
    // The controller gives back the interfaces it holds.
    session_.reset();
    // Goes after the session, which was built on a reference to the controller.
    hid_.reset();
    // A form made later may have taken the pointer over, and then it stays.
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::CreateControls()
{
    setWindowTitle(WindowCaption);
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    setFont(font);
    // The positions below are fixed numbers for this size: the log ends at 304 + 417 = 721 and the
    // result panel at 320 + 41 = 361.
    setFixedSize(721, 361);
    // On an available area of 1920 by 1080 at 0,0 the window's corner goes to 959 - 360 = 599 and
    // 539 - 180 = 359. Without a screen the window is not moved.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    StaticTextDevicePlugIn = Place(new QLabel(QStringLiteral("Device plugin"), this), 0, 0, 297, 33);
    StaticTextDevicePlugIn->setAlignment(Qt::AlignCenter);
    Apply(StaticTextDevicePlugIn, {Qt::blue, 24, true});
    StaticTextDevicePlugIn->setEnabled(false);

    BitBtn1 = Place(new QPushButton(QStringLiteral("Abort"), this), 0, 40, 297, 25);
    Apply(BitBtn1, {Purple, 16, true});

    ButtonDownload = Place(new QPushButton(QStringLiteral("Download"), this), 0, 72, 297, 25);
    Apply(ButtonDownload, {QColor(0x00, 0x80, 0x00), 16, false, false, true});
    ButtonDownload->setEnabled(false);

    ProgressBarDownload = Place(new QProgressBar(this), 0, 104, 297, 16);
    ProgressBarDownload->setRange(0, 15872);
    ProgressBarDownload->setValue(0);
    ProgressBarDownload->setTextVisible(false);

    Label1 = Place(new QLabel(QStringLiteral("On Board Download Restart Delay Time - 5 Second"), this), 0, 128, 244, 13);
    Apply(Label1, {Qt::red});
    FitLabelWidth(Label1);

    TrackBar1 = Place(new QSlider(Qt::Horizontal, this), 0, 144, 297, 25);
    TrackBar1->setRange(1, 15);
    // The slider is not connected yet, so this does not rewrite Label1; the 5 in the label's first
    // text has to match this value.
    TrackBar1->setValue(5);
    TrackBar1->setTickInterval(1);
    TrackBar1->setTickPosition(QSlider::TicksBelow);
    TrackBar1->setPageStep(1);

    CheckBoxShowDetail = Place(new QCheckBox(QStringLiteral("Show Detail"), this), 0, 176, 145, 17);
    Apply(CheckBoxShowDetail, {Purple, 16, true, true});

    CheckBoxI2CMode = Place(new QCheckBox(QStringLiteral("I2C Mode"), this), 152, 176, 145, 17);
    Apply(CheckBoxI2CMode, {Qt::red});

    BitBtnConnect = Place(new QPushButton(QStringLiteral("Connect"), this), 0, 200, 129, 33);
    Apply(BitBtnConnect, {Qt::blue, 16, false, false, true});
    BitBtnConnect->setEnabled(false);

    BitBtnRestart = Place(new QPushButton(QStringLiteral("Reset -> Run"), this), 152, 200, 145, 33);
    Apply(BitBtnRestart, {Qt::red, 16, false, false, true});
    BitBtnRestart->setEnabled(false);

    // Has the same rectangle as BitBtnRestart and covers it when shown; see SetMasterToSlaveShown.
    ButtonMasterToSlave = Place(new QPushButton(QStringLiteral("Master->Slave"), this), 152, 200, 145, 33);
    ButtonMasterToSlave->hide();

    CheckBoxVerifyOnly = Place(new QCheckBox(QStringLiteral("Verify Only"), this), 0, 240, 137, 17);
    Apply(CheckBoxVerifyOnly, {Qt::red});
    CheckBoxVerifyOnly->setEnabled(false);

    CheckBoxVerify = Place(new QCheckBox(QStringLiteral("Verify"), this), 144, 240, 153, 17);
    Apply(CheckBoxVerify, {Teal});
    CheckBoxVerify->setEnabled(false);

    BitBtnFlashTest = Place(new QPushButton(QStringLiteral("Flash Test"), this), 0, 264, 129, 25);
    Apply(BitBtnFlashTest, {QColor(0x00, 0x80, 0x00), 0, true});
    BitBtnFlashTest->setEnabled(false);

    LabelTime = Place(new QLabel(QStringLiteral("---"), this), 136, 264, 161, 25);
    LabelTime->setAlignment(Qt::AlignCenter);
    Apply(LabelTime, {Qt::blue});

    ComboBox1 = Place(new QComboBox(this), 0, 296, 297, 22);
    ComboBox1->setEditable(false);
    ComboBox1->addItems({QStringLiteral("EXT-Download"), QStringLiteral("BootLoader"), QStringLiteral("On Board")});
    // Adding items to an empty box selects the first one, so the selection is cleared afterwards;
    // ModeIndex gives -1 until a mode is set.
    ComboBox1->setCurrentIndex(-1);

    RichEdit1 = Place(new QPlainTextEdit(this), 304, 0, 417, 289);
    RichEdit1->setReadOnly(true);
    RichEdit1->setLineWrapMode(QPlainTextEdit::NoWrap);
    RichEdit1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // setReadOnly sets flags of its own, so these come after it; they add selecting by keyboard.
    RichEdit1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    RichEdit1->setFont(FixedPitchFont({}, LogFontPixels));
    RichEdit1->document()->setDocumentMargin(2);
    // RichEdit1 is the parent of the LogView and deletes it; log_ is only a pointer to it.
    log_ = new LogView(RichEdit1);

    ButtonClearResult = Place(new QPushButton(QStringLiteral("Clear Result"), this), 304, 292, 417, 25);
    Apply(ButtonClearResult, {Maroon, 13, true});

    PanelResult = Place(new QLabel(QStringLiteral("---"), this), 0, 320, 721, 41);
    PanelResult->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    PanelResult->setAlignment(Qt::AlignCenter);
    Apply(PanelResult, {Qt::black, 21});

    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setNameFilter(QStringLiteral("Hex (*.hex)"));
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setOption(QFileDialog::ReadOnly, false);
    OpenDialog1->setSizeGripEnabled(true);
    WatchFolder(OpenDialog1, false);
}

void TForm1::BindHandlers()
{
    Session& session = *session_;
    // HidCtrlDeviceChange comes first, because ReportRefusedAccess judges by the DownloadDevice it
    // leaves behind, and the flush then brings the lines of both into the view. The captured
    // reference is good only as long as session_ keeps its object.
    hid_->OnDeviceChange = [this, &session] {
        HidCtrlDeviceChange(session);
        ReportRefusedAccess();
        log_->Flush();
    };
    hid_->OnDeviceData = [&session](HidDevice& device, std::uint8_t reportId, const std::uint8_t* data,
                                    std::uint16_t size) { HidCtrlDeviceData(session, device, reportId, data, size); };

    // The clicked button is passed on as the sender, which is how ButtonDownloadClick tells
    // ButtonMasterToSlave from ButtonDownload, bound to the same handler.
    auto bind = [this](QPushButton* button, void (TForm1::*handler)(QObject*)) {
        connect(button, &QPushButton::clicked, this, [this, button, handler] { (this->*handler)(button); });
    };
    bind(ButtonDownload, &TForm1::ButtonDownloadClick);
    bind(ButtonMasterToSlave, &TForm1::ButtonDownloadClick);
    bind(BitBtnRestart, &TForm1::BitBtnRestartClick);
    bind(BitBtnConnect, &TForm1::BitBtnConnectClick);
    bind(BitBtnFlashTest, &TForm1::BitBtnFlashTestClick);
    bind(BitBtn1, &TForm1::BitBtn1Click);
    bind(ButtonClearResult, &TForm1::ButtonClearResultClick);
    // activated comes only from the operator's choice, and also when the same entry is picked
    // again.
    connect(ComboBox1, &QComboBox::activated, this, [this] { ComboBox1Change(ComboBox1); });
    connect(TrackBar1, &QSlider::valueChanged, this, [this] { TrackBar1Change(TrackBar1); });
}

// A target the system does not let us open looks like no target at all; the
// log says why, once per new reason.
void TForm1::ReportRefusedAccess()
{
    const std::string& error = hid_->LastOpenError();
    if (session_->DownloadDevice == nullptr && !error.empty() && error != lastReportedOpenError_)
        LogLine(AccessHint(error, tablesFile_), Colour::Red, false);
    // While no device is found the last error is remembered, so the same one at the next change is
    // not logged again. A found device or an empty error clears it: after refused, found, refused,
    // the reason is in the log twice.
    lastReportedOpenError_ = session_->DownloadDevice == nullptr ? error : std::string();
}

// --- event handlers -------------------------------------------------------

void TForm1::ButtonDownloadClick(QObject* sender)
{
    ::ButtonDownloadClick(*session_, sender == ButtonMasterToSlave);
}

// The leading :: in these handlers selects the free function; without it the name would be looked
// up in the class first and find the member itself.
void TForm1::BitBtnRestartClick(QObject*)
{
    ::BitBtnRestartClick(*session_);
}

void TForm1::BitBtnConnectClick(QObject*)
{
    ::BitBtnConnectClick(*session_);
}

void TForm1::BitBtnFlashTestClick(QObject*)
{
    ::BitBtnFlashTestClick(*session_);
}

void TForm1::BitBtn1Click(QObject*)
{
    ::BitBtn1Click(*session_);
}

void TForm1::ButtonClearResultClick(QObject*)
{
    ::ButtonClearResultClick(*session_);
}

void TForm1::ComboBox1Change(QObject*)
{
    ::ComboBox1Change(*session_);
}

void TForm1::TrackBar1Change(QObject*)
{
    Label1->setText(QStringLiteral("On Board Download Restart Delay Time - %1 Srcond.").arg(TrackBar1->value()));
    FitLabelWidth(Label1);
}

// --- the operator's side of the core ------------------------------------------

QWidget* TForm1::ControlWidget(Control control) const
{
    switch (control) {
    case Control::StaticTextDevicePlugIn: return StaticTextDevicePlugIn;
    case Control::ButtonDownload: return ButtonDownload;
    case Control::CheckBoxI2CMode: return CheckBoxI2CMode;
    case Control::CheckBoxVerifyOnly: return CheckBoxVerifyOnly;
    case Control::CheckBoxVerify: return CheckBoxVerify;
    case Control::BitBtnFlashTest: return BitBtnFlashTest;
    case Control::BitBtnRestart: return BitBtnRestart;
    case Control::BitBtnConnect: return BitBtnConnect;
    case Control::CheckBoxShowDetail: return CheckBoxShowDetail;
    case Control::ComboBox1: return ComboBox1;
    case Control::TrackBar1: return TrackBar1;
    case Control::ButtonMasterToSlave: return ButtonMasterToSlave;
    case Control::RichEdit1: return RichEdit1;
    }
    // A value outside the list has no widget; IsChecked, SetEnabled, Focus and FocusIfForeground
    // allow for null.
    return nullptr;
}

void TForm1::LogLine(std::string_view text, Colour colour, bool refresh)
{
    log_->Append(ToQString(text), colour);
    if (refresh)
        log_->Flush(true);
}

// Includes lines that are not yet in the view. The length read just before LogLine is the position
// where that line will start, in the count that RecolourLog takes.
std::size_t TForm1::LogLength() const
{
    return log_->Length();
}

void TForm1::RecolourLog(std::size_t position, std::size_t count, Colour colour)
{
    log_->Recolour(position, count, colour);
}

// The lines of an update are collected anyway and go into the view together.
void TForm1::BeginLogUpdate() {}

void TForm1::EndLogUpdate() {}

void TForm1::ClearLog()
{
    log_->Clear();
}

void TForm1::ClearLogForRun()
{
    ClearLog();
    QTextCharFormat black;
    black.setForeground(QColor(Qt::black));
    RichEdit1->setCurrentCharFormat(black);
    RichEdit1->setFocus();
    // The run's first exchanges measure the pacing, and the window holds its
    // repaints meanwhile: it shows the start of the run now.
    repaint();
}

// A result, the time label, a box, a tone or a focus change come with the
// log lines that led to them: the log shows them at once.
void TForm1::ShowResult(std::string_view text, Colour colour, bool refresh)
{
    log_->Flush();
    PanelResult->setText(ToQString(text));
    QPalette palette = PanelResult->palette();
    palette.setColor(QPalette::WindowText, ToQColor(colour));
    PanelResult->setPalette(palette);
    if (refresh)
        PanelResult->repaint();
    // Comes last, because the text written is read back from PanelResult.
    WriteResultFile();
}

// Writes at once, so a path that cannot be written shows up right away; until a result is shown,
// the line added is the panel's starting text. An empty path turns the writing off.
void TForm1::SetResultFile(const QString& path)
{
    resultFile_ = path;
    WriteResultFile();
}

// Saves the whole log anew beside the result file and adds one line to the result file itself: for
// out.txt the log goes to out.txt.log, and each call lengthens out.txt by a line.
void TForm1::WriteResultFile()
{
    if (resultFile_.isEmpty())
        return;
    QString error;
    QFile file(resultFile_);
    // The steps stop at the first failure, so when the log cannot be saved no result line is added
    // either.
    if (!log_->Save(resultFile_ + QStringLiteral(".log"), error) ||
        !file.open(QIODevice::Append | QIODevice::Text) || file.write(PanelResult->text().toUtf8() + '\n') < 0 ||
        !file.flush())
        std::fprintf(stderr, "qz47flash: result not written to %s\n", qPrintable(resultFile_));
}

void TForm1::SetTimeLabel(std::string_view text)
{
    log_->Flush();
    LabelTime->setText(ToQString(text));
}

void TForm1::SetProgressRange(int min, int max)
{
    ProgressBarDownload->setRange(min, max);
}

void TForm1::SetProgressPosition(int position)
{
    ProgressBarDownload->setValue(position);
}

int TForm1::ModeIndex() const
{
    return ComboBox1->currentIndex();
}

void TForm1::SetModeIndex(int index)
{
    // Setting it from code is no operator's pick: no mode change follows.
    const QSignalBlocker blocker(ComboBox1);
    ComboBox1->setCurrentIndex(index);
}

bool TForm1::IsChecked(Control control) const
{
    // qobject_cast gives null for a null widget and for one that is no check box, so either counts
    // as unchecked.
    auto* box = qobject_cast<QCheckBox*>(ControlWidget(control));
    return box != nullptr && box->isChecked();
}

int TForm1::RestartDelaySeconds() const
{
    return TrackBar1->value();
}

void TForm1::SetEnabled(Control control, bool enabled)
{
    if (QWidget* widget = ControlWidget(control))
        widget->setEnabled(enabled);
}

void TForm1::SetMasterToSlaveShown(bool shown)
{
    // The button shares its place with BitBtnRestart, so it is raised to take the clicks there; on
    // hiding it also goes to the bottom of the stack.
    if (shown) {
        ButtonMasterToSlave->setVisible(true);
        ButtonMasterToSlave->raise();
    } else {
        ButtonMasterToSlave->lower();
        ButtonMasterToSlave->setVisible(false);
    }
}

void TForm1::Focus(Control control)
{
    log_->Flush();
    if (QWidget* widget = ControlWidget(control))
        widget->setFocus();
}

// True only when the control was given the focus in the active window. False covers a closing
// application, a control that cannot take the focus, and a focus that was merely noted for later.
bool TForm1::FocusIfForeground(Control control)
{
    log_->Flush();
    QWidget* widget = ControlWidget(control);
    if (loop_.Terminated() || widget == nullptr)
        return false;
    if (widget->isHidden() || !widget->isEnabled() || widget->focusPolicy() == Qt::NoFocus)
        return false;
    if (isActiveWindow()) {
        widget->setFocus();
        return true;
    }
    // The first scan runs before the window manager makes the new window
    // active. Until it first is, the focus is only noted: the window hands it
    // to that control when it becomes active, and takes no focus from others.
    if (!everActive_)
        widget->setFocus();
    return false;
}

std::string TForm1::Caption() const
{
    return windowTitle().toStdString();
}

void TForm1::SetCaption(std::string_view caption)
{
    setWindowTitle(ToQString(caption));
}

bool TForm1::AskYesNo(std::string_view text, std::string_view title, MessageIcon icon)
{
    log_->Flush();
    QMessageBox box(ToBoxIcon(icon), ToQString(title), ToQString(text), QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("ConfirmBox"));
    // Closing the box without a choice counts as No. exec runs a nested event loop, so posted
    // calls, device changes among them, can run before this returns.
    return box.exec() == QMessageBox::Yes;
}

void TForm1::ShowMessage(std::string_view text, std::string_view title, MessageIcon icon)
{
    log_->Flush();
    QMessageBox box(ToBoxIcon(icon), ToQString(title), ToQString(text), QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("MessageBox"));
    box.exec();
}

void TForm1::Tone(unsigned hz, unsigned ms)
{
    // Drawn before PlayTone is called, so the lines are visible even if the event loop does not
    // turn during the tone.
    log_->Flush(true);
    PlayTone(hz, ms);
}

bool TForm1::ChooseHexFile(std::string& path)
{
    log_->Flush();
    WatchFolder(OpenDialog1, true);
    // The outcome is kept in a variable so that the folder is unwatched again on both ways out;
    // path stays untouched when nothing was chosen.
    const bool chosen = OpenDialog1->exec() == QDialog::Accepted && !OpenDialog1->selectedFiles().isEmpty();
    WatchFolder(OpenDialog1, false);
    if (!chosen)
        return false;
    path = OpenDialog1->selectedFiles().first().toStdString();
    return true;
}
