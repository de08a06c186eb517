/*
 * Enters download mode when asked and the session is on-board, then runs the init with its own
 * handshake off, timing each as a separate stage; an entry result of 2 skips the init.
 */
#include "operations/StageClock.h"

#include "core/Controls.h"
#include "device/ModeEntry.h"
#include "protocol/Init.h"

int InitDeviceTimed(Session& session, bool runHandshake, bool slaveMode)
{
    if (runHandshake && session.Ui.ModeIndex() == OnBoard) {
        StageClock clock(session, Stage::Entry);
        if (EnterDownloadMode(session, slaveMode) == 2)
            return 2;
    }
    StageClock clock(session, Stage::Init);
    return InitDevice(session, false, slaveMode);
}
