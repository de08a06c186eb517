#pragma once
// SHA-256 (FIPS 180-4), for the hash a job keeps of its HEX file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class Sha256 {
public:
    Sha256();
    void Add(const void* data, std::size_t size);
    void Add(std::string_view text) { Add(text.data(), text.size()); }
    // The digest; the object must not be used afterwards.
    std::array<std::uint8_t, 32> Finish();

private:
    void Block(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> pending_{};
    std::size_t pendingSize_ = 0;
    std::uint64_t totalBytes_ = 0;
};

// Lower-case hex of the digest of text.
std::string Sha256Hex(std::string_view text);
// Lower-case hex of a file's digest; false when the file cannot be read.
bool Sha256OfFile(const std::string& path, std::string& hex);
