#pragma once
// The unit serials of a station's slots: the number each board is given, the
// board's copy of the image with it, and the book kept of them. The book is
// used from the station's loop (taking and giving back numbers) and from the
// attempts' threads (marking a number written at the gate before the erase
// pass), one call at a time.
#include "operations/EraseGate.h"
#include "station/UnitSerial.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class UnitSerialBook;
class UnitSerialLeaseSource;

// The number a slot's board was given, and what its attempts did with it.
struct BoardSerial {
    std::int64_t Number = 0;
    std::string Text;  // as the field shows it
    struct Marks {
        std::int64_t Number = 0;  // the board's number now: the one given, or the one a re-flashed board kept
        bool Written = false;     // an attempt reached its erase pass: the board may hold the number
        std::string Checksum;     // of the board's copy of the image
    };
    std::shared_ptr<Marks> Done = std::make_shared<Marks>();
};

class SlotSerials {
public:
    // The book in the records database at path, its leases from leases
    // (nullptr: the local database's own); null with the reason when it
    // cannot be opened.
    static std::unique_ptr<SlotSerials> Open(const UnitSerialField& field, const std::string& path,
                                             std::string& message, UnitSerialLeaseSource* leases = nullptr);
    ~SlotSerials();
    SlotSerials(const SlotSerials&) = delete;
    SlotSerials& operator=(const SlotSerials&) = delete;

    const UnitSerialField& Field() const { return field_; }

    // Before a board's first attempt. Refused with the slot's message when it
    // gets no number (the range used up, the book failed), Waiting when the
    // station's lease is used up and the line database does not grant the
    // next one yet: nothing is flashed.
    enum class Taken { Given, Waiting, Refused };
    Taken Take(const std::string& holder, const std::string& job, const std::string& usbSerial, BoardSerial& serial,
               std::string& message);
    // The attempts' part of the gate before the erase pass. readBack (a board
    // without a USB serial that may have been flashed before): on the first
    // attempt that gets there, the field is read from the board, and a number
    // this book wrote into a board without a USB serial is kept in place of
    // the one given. Then the number is marked written and put into the
    // board's image. A text back stops the attempt, nothing erased.
    EraseGate Gate(const std::string& holder, const std::string& job, const BoardSerial& serial, bool readBack);
    // The board left: a number none of its attempts wrote is given back.
    void Left(const std::string& holder, const BoardSerial& serial);
    // Once an attempt marked the number written (the board may hold it): true,
    // with the image checksum of the board's copy.
    bool Written(const BoardSerial& serial, std::string& checksum);
    // After an attempt: serial takes the number the board kept at its gate.
    // True when that changed it.
    bool Settle(BoardSerial& serial);

private:
    struct Shared {
        std::mutex Lock;
        std::unique_ptr<UnitSerialBook> Book;
    };
    SlotSerials(const UnitSerialField& field, std::shared_ptr<Shared> shared);

    const UnitSerialField field_;
    std::shared_ptr<Shared> shared_;
};
