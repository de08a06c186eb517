#pragma once

// The controls of the main window that the core switches, focuses or reads.
enum class Control {
    StaticTextDevicePlugIn,
    ButtonDownload,
    CheckBoxI2CMode,
    CheckBoxVerifyOnly,
    CheckBoxVerify,
    BitBtnFlashTest,
    BitBtnRestart,
    BitBtnConnect,
    CheckBoxShowDetail,
    ComboBox1,
    TrackBar1,
    ButtonMasterToSlave,
    RichEdit1,
};

// Item indexes of the mode selector.
enum DownloadMode : int { NoMode = -1, ExtDownload = 0, BootLoaderMode = 1, OnBoard = 2 };
