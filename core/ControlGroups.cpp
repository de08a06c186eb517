/*
 * Switches the main window's controls in groups, through SetAll, as a target appears or goes and
 * as a command starts or ends. Flash Test and Connect also depend on the selected mode, so the
 * paths that honour it call ApplyModeRule for these two. A control added to the busy list must
 * also be added to both restore lists, or these functions leave it disabled after the command.
 */
#include "core/ControlGroups.h"

#include "core/Operator.h"

#include <initializer_list>

namespace {

void SetAll(Operator& ui, std::initializer_list<Control> controls, bool enabled)
{
    for (Control control : controls)
        ui.SetEnabled(control, enabled);
}

}  // namespace

void ApplyModeRule(Operator& ui)
{
    // No selection (-1) counts as enabled; just index 2 disables.
    const bool enabled = ui.ModeIndex() != OnBoard;
    SetAll(ui, {Control::BitBtnFlashTest, Control::BitBtnConnect}, enabled);
}

void SetDeviceControls(Operator& ui, bool present)
{
    if (present) {
        SetAll(ui,
               {Control::StaticTextDevicePlugIn, Control::ButtonDownload, Control::CheckBoxI2CMode,
                Control::CheckBoxVerifyOnly, Control::CheckBoxVerify, Control::BitBtnRestart},
               true);
        // Flash Test and Connect are left out above because the mode decides about them.
        ApplyModeRule(ui);
        return;
    }
    SetAll(ui,
           {Control::StaticTextDevicePlugIn, Control::ButtonDownload, Control::CheckBoxI2CMode,
            Control::CheckBoxVerifyOnly, Control::CheckBoxVerify, Control::BitBtnFlashTest,
            Control::BitBtnRestart, Control::BitBtnConnect},
           false);
}

void DisableBusyControls(Operator& ui, bool withMasterToSlave)
{
    SetAll(ui,
           {Control::ButtonDownload, Control::CheckBoxI2CMode, Control::CheckBoxVerifyOnly, Control::CheckBoxVerify,
            Control::BitBtnFlashTest, Control::BitBtnRestart, Control::BitBtnConnect, Control::CheckBoxShowDetail,
            Control::ComboBox1, Control::TrackBar1},
           false);
    if (withMasterToSlave)
        ui.SetEnabled(Control::ButtonMasterToSlave, false);
}

void RestoreControlsAfterDownload(Operator& ui)
{
    SetAll(ui,
           {Control::ButtonDownload, Control::CheckBoxI2CMode, Control::CheckBoxVerifyOnly, Control::CheckBoxVerify,
            Control::BitBtnRestart, Control::CheckBoxShowDetail, Control::ButtonMasterToSlave},
           true);
    ApplyModeRule(ui);
    SetAll(ui, {Control::ComboBox1, Control::TrackBar1}, true);
    // Focus comes last, once the button is enabled again and can take it.
    ui.Focus(Control::ButtonDownload);
}

// Leaves Master->Slave alone, so it matches DisableBusyControls called with withMasterToSlave
// false.
void RestoreControlsAfterFlashTest(Operator& ui)
{
    SetAll(ui,
           {Control::ButtonDownload, Control::CheckBoxI2CMode, Control::CheckBoxVerifyOnly, Control::CheckBoxVerify,
            Control::BitBtnFlashTest, Control::BitBtnRestart, Control::BitBtnConnect, Control::CheckBoxShowDetail,
            Control::ComboBox1, Control::TrackBar1},
           true);
}
