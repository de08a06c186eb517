#pragma once
// Commands without a button in the window, on the same passes: read the
// region back, erase it, compare it with a HEX file. Like Download they need
// exactly one board in On Board mode, bring it into download mode first and
// restart it after a success.
#include "core/Session.h"

#include <string>

// Reads the region into flash; every byte outside the region becomes 0xFF.
// "Read Flash Success." / "Read Flash Fail!".
void ReadFlashCommand(Session& session, FlashBuffer& flash);
// Asks before erasing the region. "Erase Flash Success." / "Erase Flash Fail!".
void EraseFlashCommand(Session& session);
// Reads path into the image without asking and compares the region with it,
// erasing and writing nothing. "Verify Success." / "Verify Fail!".
void VerifyFlashCommand(Session& session, const std::string& path);
