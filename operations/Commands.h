#pragma once
#include "core/Session.h"

// Mode entry (On Board, when runHandshake), then either the slave-update wait
// or the init command and the pacing calibration.
int InitDevice(Session& session, bool runHandshake, bool slaveMode);

// The command buttons of the main window.
void ButtonDownloadClick(Session& session, bool masterToSlave);
void BitBtnFlashTestClick(Session& session);
void BitBtnRestartClick(Session& session);
void BitBtnConnectClick(Session& session);
void ButtonClearResultClick(Session& session);
void BitBtn1Click(Session& session);
