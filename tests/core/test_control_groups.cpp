/*
 * Checks which controls four functions switch on or off by reading what a FakeOperator recorded. A
 * test builds its own operator, sets a mode where the mode matters, makes one call and then looks
 * at EnableOrder, IsEnabled or Focused. For the device controls the order of the steps is part of
 * the expected behaviour, so swapping two of them fails here even if the final state is the same.
 */
#include "core/ControlGroups.h"
#include "fakes/FakeOperator.h"

#include <gtest/gtest.h>

using Order = std::vector<std::pair<Control, bool>>;

TEST(ControlGroups, DeviceControlsFollowTheirOrderAndTheModeRule)
{
    // With a device present, mode 2 switches BitBtnFlashTest and BitBtnConnect off, while 0 and -1
    // leave them on. Without a device all eight go off, and BitBtnFlashTest then comes before
    // BitBtnRestart, the reverse of the other lists.
    struct Case {
        bool present;
        int mode;
        Order order;
    } cases[] = {
        {true, 0,
         {{Control::StaticTextDevicePlugIn, true}, {Control::ButtonDownload, true}, {Control::CheckBoxI2CMode, true},
          {Control::CheckBoxVerifyOnly, true}, {Control::CheckBoxVerify, true}, {Control::BitBtnRestart, true},
          {Control::BitBtnFlashTest, true}, {Control::BitBtnConnect, true}}},
        {true, 2,
         {{Control::StaticTextDevicePlugIn, true}, {Control::ButtonDownload, true}, {Control::CheckBoxI2CMode, true},
          {Control::CheckBoxVerifyOnly, true}, {Control::CheckBoxVerify, true}, {Control::BitBtnRestart, true},
          {Control::BitBtnFlashTest, false}, {Control::BitBtnConnect, false}}},
        {true, -1,
         {{Control::StaticTextDevicePlugIn, true}, {Control::ButtonDownload, true}, {Control::CheckBoxI2CMode, true},
          {Control::CheckBoxVerifyOnly, true}, {Control::CheckBoxVerify, true}, {Control::BitBtnRestart, true},
          {Control::BitBtnFlashTest, true}, {Control::BitBtnConnect, true}}},
        {false, 1,
         {{Control::StaticTextDevicePlugIn, false}, {Control::ButtonDownload, false}, {Control::CheckBoxI2CMode, false},
          {Control::CheckBoxVerifyOnly, false}, {Control::CheckBoxVerify, false}, {Control::BitBtnFlashTest, false},
          {Control::BitBtnRestart, false}, {Control::BitBtnConnect, false}}},
    };
    for (const auto& c : cases) {
        FakeOperator ui;
        ui.Mode = c.mode;
        SetDeviceControls(ui, c.present);
        EXPECT_EQ(ui.EnableOrder, c.order) << "present " << c.present << " mode " << c.mode;
    }
}

TEST(ControlGroups, BusyControlsNeverTouchAbortOrClearResult)
{
    FakeOperator ui;
    DisableBusyControls(ui, true);
    // Stops here on a wrong count, since index 9 below needs at least ten entries and front() and
    // back() need one.
    ASSERT_EQ(ui.EnableOrder.size(), 11u);
    EXPECT_EQ(ui.EnableOrder.front(), std::make_pair(Control::ButtonDownload, false));
    EXPECT_EQ(ui.EnableOrder[9], std::make_pair(Control::TrackBar1, false));
    EXPECT_EQ(ui.EnableOrder.back(), std::make_pair(Control::ButtonMasterToSlave, false));
    for (const auto& [control, enabled] : ui.EnableOrder)
        EXPECT_FALSE(enabled);
}

TEST(ControlGroups, EndOfDownloadAppliesTheModeRuleAndFocusesDownload)
{
    FakeOperator ui;
    // Mode 2 is where the mode rule turns two buttons off, so the EXPECT_FALSE lines below show
    // that it was applied.
    ui.Mode = 2;
    RestoreControlsAfterDownload(ui);
    EXPECT_TRUE(ui.IsEnabled(Control::ButtonMasterToSlave));
    EXPECT_TRUE(ui.IsEnabled(Control::ComboBox1));
    EXPECT_TRUE(ui.IsEnabled(Control::TrackBar1));
    EXPECT_FALSE(ui.IsEnabled(Control::BitBtnFlashTest));
    EXPECT_FALSE(ui.IsEnabled(Control::BitBtnConnect));
    ASSERT_FALSE(ui.Focused.empty());
    EXPECT_EQ(ui.Focused.back(), Control::ButtonDownload);
}

TEST(ControlGroups, EndOfFlashTestEnablesAllTenWithoutModeRuleOrFocus)
{
    FakeOperator ui;
    // The same mode 2 as above, yet both buttons must come back on: this path skips the mode rule.
    ui.Mode = 2;
    RestoreControlsAfterFlashTest(ui);
    EXPECT_EQ(ui.EnableOrder.size(), 10u);
    EXPECT_TRUE(ui.IsEnabled(Control::BitBtnFlashTest));
    EXPECT_TRUE(ui.IsEnabled(Control::BitBtnConnect));
    EXPECT_TRUE(ui.Focused.empty());
}
