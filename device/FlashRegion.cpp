/*
 * Turns a mode selector index into the flash region record the session works with; an index other
 * than BootLoaderMode or OnBoard gets the default record.
 */
#include "device/FlashRegion.h"

#include "core/Controls.h"

FlashRegionInfo RegionForMode(int modeIndex)
{
    switch (modeIndex) {
    case BootLoaderMode:
        return {0x7000, 0x8000, 4096, "(BL) Write to Flash..."};
    case OnBoard:
        return {0x7000, 0x8000, 4096, "(OB) Write to Flash..."};
    default:
        return {0x8000, 0x8000, 4096, "(EXT) Write to Flash..."};
    }
}

void SelectRegionForMode(Session& session)
{
    session.FlashRegion = RegionForMode(session.Ui.ModeIndex());
}

FlashRegionInfo WithCaption(const FlashRegionInfo& region, const char* caption)
{
    // Changes a copy, so the record passed in keeps its own caption.
    FlashRegionInfo copy = region;
    copy.Caption = caption;
    return copy;
}
