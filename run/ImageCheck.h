#pragma once
// What the command line refuses to download although the operator (or --yes)
// would say Yes: a HEX file with findings of the reader under --yes (unless
// --force), and an image whose checksum is not the one --expect-checksum names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImageRules {
    bool AssumeYes = false;                   // --yes: nobody reads the question
    bool Force = false;                       // --force: findings do not stop --yes
    std::optional<std::uint32_t> Checksum;    // --expect-checksum
};

// Why an image is not downloaded; Reason is the word scripts see in --json.
struct ImageRefusal {
    std::string Reason;   // "input findings" or "checksum mismatch"
    std::string Message;  // one line for the operator
};

std::optional<ImageRefusal> RefuseImage(const std::vector<std::string>& findings, std::uint32_t checksum,
                                        const ImageRules& rules);

// "XXXX-XXXX" (hex digits in either case), as ChecksumText writes it.
std::optional<std::uint32_t> ParseChecksumText(std::string_view text);

// The findings and checksum of a HEX file, read as a download would read it.
struct HexFileCheck {
    bool Opened = false;
    std::vector<std::string> Findings;
    std::uint32_t Checksum = 0;
};
HexFileCheck CheckHexFile(const std::string& path);
