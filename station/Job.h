#pragma once
// A job: the one file that fixes what a station flashes (the HEX file, its
// checksum and hash, the mode and options, the station and its slots). Opening
// a job is the operator's only confirmation, so the reader refuses anything it
// does not understand and the HEX file must still be the one the job names.
//
// The file is TOML:
//
//   name = "touch-fw-2.3"              # optional; the job file's stem otherwise
//   file = "fw-2.3.hex"                # relative to the job file's folder
//   image_checksum = "0012-ABCD"
//   file_sha256 = "9f86d08..."
//   mode = "onboard"                   # ext | bootloader | onboard
//   verify = true
//   line_db = "host=db.line dbname=line"  # optional: the line's database
//   line_check = "bounded"             # or "strict"
//   [slots]
//   "usb-0000:00:14.0-1.2" = "left"
//   [unit_serial]                      # optional: see station/UnitSerial.h
//   address = 0xEF00
//   format = "u32le"
//   first = 1
//   last = 50000
#include "station/UnitSerial.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

struct Job {
    std::string Name;
    std::string HexFile;            // absolute once read
    std::string ImageChecksum;      // "XXXX-XXXX", as ChecksumText writes it
    std::string FileSha256;         // 64 lower-case hex digits
    int Mode = 0;                   // DownloadMode index: 0 EXT-Download, 1 BootLoader, 2 On Board
    bool Verify = false;
    bool I2c = false;
    int RestartDelaySeconds = 5;    // 1..15, as the restart's slider
    int Retries = 0;                // further attempts after a failed one
    bool SkipBlank = false;
    bool Update = false;
    std::string Station;
    std::map<std::string, std::string> SlotNames;  // location -> name
    std::string Lot;
    std::string OperatorName;       // empty: asked when the station starts
    bool AllowReflash = false;      // a board that passed before may be flashed again
    int FlagAfterFailures = 3;      // a slot with this many failures in a row is flagged
    std::optional<UnitSerialField> UnitSerial;  // a number of its own written into each board
    std::string LineDb;             // the line's database (libpq CONNINFO); empty: none
    bool LineCheckStrict = false;   // line_check = "strict": a slot waits for the line database's answer

    friend bool operator==(const Job&, const Job&) = default;
};

struct JobError {
    int Line = 0;                   // 0: not tied to a line (the file could not be read)
    std::string Message;
};

// "path:line: message", or "path: message" without a line.
std::string JobErrorText(const std::string& path, const JobError& error);

// Reads and checks a job file. On failure job is unspecified and error says why.
bool ReadJob(const std::string& path, Job& job, JobError& error);
// The same for job text; relative HEX paths resolve against folder.
bool ParseJob(std::string_view text, const std::string& folder, Job& job, JobError& error);

// Whether the HEX file is still the one the job was made for: its SHA-256 and
// the image checksum, and the unit serial's field blank in its image. false
// with one line for the operator when it is not.
bool CheckJobImage(const Job& job, std::string& message);

// The job as TOML text that ReadJob reads back (HexFile written as given).
std::string JobText(const Job& job);
// Writes JobText to path; false with a message when the file cannot be written.
bool WriteJob(const std::string& path, const Job& job, std::string& message);

// "ext", "bootloader", "onboard" for the mode index; -1 for an unknown word.
const char* JobModeWord(int mode);
int JobModeFromWord(std::string_view word);
