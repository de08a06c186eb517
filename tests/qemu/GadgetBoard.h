#pragma once
// The firmware side of a board served as a USB HID gadget: a 64 KB flash
// and the download protocol as a target answers it, written from the
// protocol's description and nothing else of this program, so that a test
// over it does not merely replay the simulator's reading of the protocol.
#include "device/DeviceTables.h"

#include <array>
#include <cstddef>
#include <cstdint>

enum class BoardKind {
    ExtDownload,     // the external downloader: answers at once
    BootLoader,      // the controller's boot loader: answers at once
    OnBoardBridged,  // On Board, variant 0: answers once the bridge entry sequence has come in
    OnBoardStalling  // On Board, variant 1, whose download interface stalls every feature report
};

class GadgetBoard {
public:
    GadgetBoard(BoardKind kind, const DeviceTables& tables);

    // One output report of the download interface. Returns true with the
    // reply in reply (64 bytes) when the board answers it.
    bool Command(const std::uint8_t* report, std::size_t length, std::uint8_t* reply);
    // One feature report that reached the bridge interface.
    void BridgeFeature(const std::uint8_t* report, std::size_t length);

    bool InDownloadMode() const { return downloadMode_; }
    int Commands() const { return commands_; }
    int Writes() const { return writes_; }
    int BridgeReports() const { return bridgeReports_; }

    static constexpr std::size_t ReportBytes = 64;
    static constexpr std::size_t FlashBytes = 65536;
    static constexpr std::size_t EraseBlockBytes = 4096;

private:
    BoardKind kind_;
    const DeviceTables& tables_;
    std::array<std::uint8_t, FlashBytes> flash_;
    bool downloadMode_;
    int entryStep_ = 0;  // bridge entry: 0 waits for the opening report, 1-8 for that row
    int commands_ = 0;
    int writes_ = 0;
    int bridgeReports_ = 0;
};
