#pragma once
#include "core/Session.h"

// The command buttons of the main window.
void ButtonDownloadClick(Session& session, bool masterToSlave);
void BitBtnFlashTestClick(Session& session);
void BitBtnRestartClick(Session& session);
void BitBtnConnectClick(Session& session);
void ButtonClearResultClick(Session& session);
void BitBtn1Click(Session& session);
