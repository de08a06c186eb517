/*
 * Builds the shared state and its 7000 ms timer, which switches itself off when it fires instead
 * of repeating.
 */
#include "core/Session.h"

Session::Session(Operator& ui, EventLoop& loop, HidController& hid, const DeviceTables& tables)
    : Ui(ui), Loop(loop), HidCtrl(hid), Tables(tables)
{
    // Bytes no image sets count as blank.
    FlashImage.fill(0xFF);
    TimerTmo = Loop.CreateTimer([this] { TimerTmoTimer(*this); });
    TimerTmo->SetInterval(7000);
}

Session::~Session() = default;

void TimerTmoTimer(Session& session)
{
    session.TimerTmo->SetEnabled(false);
}
