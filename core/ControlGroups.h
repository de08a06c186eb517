#pragma once

class Operator;

// The named control groups of the main window.

// ModeButtons (Flash Test, Connect): disabled in On Board mode, enabled otherwise.
void ApplyModeRule(Operator& ui);
// DeviceControls for a target present (first six enabled, then the mode rule)
// or absent (all eight disabled).
void SetDeviceControls(Operator& ui, bool present);
// BusyControls disabled in their order; the Download command adds Master->Slave.
void DisableBusyControls(Operator& ui, bool withMasterToSlave);
// End of a Download: the controls back, mode rule, focus on Download.
void RestoreControlsAfterDownload(Operator& ui);
// End of a Flash Test: all ten back, no mode rule, no focus change.
void RestoreControlsAfterFlashTest(Operator& ui);
