/*
 * Checks the SHA-256 code against published digests, then uses the one-call form as the reference
 * for hashing in pieces, and finally hashes a small file whose expected digest comes from the same
 * table.
 */
#include "station/Sha256.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

struct Vector {
    std::string Message;
    const char* Digest;
};

// The test vectors published with FIPS 180-4 (NIST's examples) and the
// one-million-"a" message.
const Vector Vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, PublishedVectors)
{
    for (const Vector& v : Vectors)
        EXPECT_EQ(Sha256Hex(v.Message), v.Digest) << "message of " << v.Message.size() << " bytes";
}

TEST(Sha256, PiecesOfAnySizeGiveTheSameDigest)
{
    // 55, 56 and 64 bytes are where the padding spills into another block.
    for (std::size_t size : {55u, 56u, 63u, 64u, 65u, 119u, 1000u}) {
        // Padding adds a marker byte and an 8-byte length: 55 + 9 = 64 just fills a block, 56
        // needs a second, and 119 + 9 = 128 fills two.
        const std::string message(size, 'x');
        for (std::size_t piece : {1u, 7u, 64u}) {
            Sha256 hash;
            // substr clips the last piece: 55 bytes in sevens are seven whole pieces and one of 6.
            for (std::size_t at = 0; at < size; at += piece)
                hash.Add(message.substr(at, piece));
            const auto digest = hash.Finish();
            static const char digits[] = "0123456789abcdef";
            std::string hex;
            for (auto byte : digest)
                hex += std::string{digits[byte >> 4], digits[byte & 15]};
            EXPECT_EQ(hex, Sha256Hex(message)) << size << " bytes in pieces of " << piece;
        }
    }
}

TEST(Sha256, OfAFile)
{
    const auto path = std::filesystem::path(::testing::TempDir()) / "sha256-abc.bin";
    // The unnamed stream closes at the end of this statement, so the text is in the file before it
    // is hashed.
    std::ofstream(path, std::ios::binary) << "abc";
    std::string hex;
    ASSERT_TRUE(Sha256OfFile(path.string(), hex));
    // Index 1 is the "abc" row, so the table's order matters here.
    EXPECT_EQ(hex, Vectors[1].Digest);
    EXPECT_FALSE(Sha256OfFile((path.parent_path() / "no-such-file").string(), hex));
}

}  // namespace
