// The udev rules must open exactly the identities of the device tables to the
// logged-in user. udev matches KERNELS with fnmatch(), so fnmatch() over the
// kernel names of every product ID is the judge here.
#include "packaging/UdevRules.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The kernel name of a hid device, "0003:VVVV:PPPP.NNNN", written into a
// fixed buffer: the product sweeps below make hundreds of thousands.
struct KernelName {
    char text[24];
    KernelName(std::uint16_t vendor, std::uint16_t product)
    {
        std::snprintf(text, sizeof text, "0003:%04X:%04X.%04X", vendor, product, 0x2A);
    }
    void SetProduct(std::uint16_t product)
    {
        static constexpr char digits[] = "0123456789ABCDEF";
        for (int i = 0; i < 4; ++i)
            text[10 + i] = digits[(product >> (12 - 4 * i)) & 0xF];
    }
};

bool InTables(const DeviceTables& tables, std::uint16_t vendor, std::uint16_t product)
{
    for (const auto& row : tables.DeviceTable)
        if (row.VendorID == vendor && row.ProductID == product)
            return true;
    auto inRange = [&](const IdRange& r) {
        return r.VendorID == vendor && product >= r.FirstProductID && product <= r.LastProductID;
    };
    if (inRange(tables.OnBoardRange))
        return true;
    for (const auto& range : tables.BridgeIdRanges)
        if (inRange(range))
            return true;
    return false;
}

// The KERNELS patterns of the rule lines; every other line must be a comment
// or blank, and every rule line must grant access to the hidraw node only.
std::vector<std::string> KernelPatterns(const std::string& rules)
{
    std::vector<std::string> patterns;
    std::istringstream lines(rules);
    std::string line;
    const std::string head = "SUBSYSTEM==\"hidraw\", SUBSYSTEMS==\"hid\", KERNELS==\"";
    const std::string tail = "\", TAG+=\"uaccess\", MODE=\"0660\", GROUP=\"plugdev\"";
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        EXPECT_EQ(line.rfind(head, 0), 0u) << line;
        EXPECT_GE(line.size(), head.size() + tail.size()) << line;
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
        patterns.push_back(line.substr(head.size(), line.size() - head.size() - tail.size()));
    }
    return patterns;
}

bool AnyMatches(const std::vector<std::string>& patterns, const char* name)
{
    for (const auto& pattern : patterns)
        if (::fnmatch(pattern.c_str(), name, 0) == 0)
            return true;
    return false;
}

// The patterns that can match names of this vendor: without '*' before the
// second colon a pattern matches field by field, so its vendor field alone
// decides; any other pattern is kept.
std::vector<std::string> PatternsForVendor(const std::vector<std::string>& patterns, std::uint16_t vendor)
{
    char field[8];
    std::snprintf(field, sizeof field, "%04X", vendor);
    std::vector<std::string> kept;
    for (const auto& pattern : patterns) {
        const auto first = pattern.find(':');
        const auto second = first == std::string::npos ? first : pattern.find(':', first + 1);
        if (second == std::string::npos || pattern.find('*') < second ||
            ::fnmatch(pattern.substr(first + 1, second - first - 1).c_str(), field, 0) == 0)
            kept.push_back(pattern);
    }
    return kept;
}

// Compares, for every vendor of the tables and its neighbours, which product
// IDs the rules open with which the tables know.
void ExpectRulesMatchTables(const std::string& rules, const DeviceTables& tables)
{
    const auto patterns = KernelPatterns(rules);
    ASSERT_FALSE(patterns.empty());
    std::set<std::uint16_t> vendors = {0x0000, 0xFFFF};
    auto addVendor = [&](std::uint16_t v) {
        vendors.insert(v);
        vendors.insert(static_cast<std::uint16_t>(v - 1));
        vendors.insert(static_cast<std::uint16_t>(v + 1));
    };
    for (const auto& row : tables.DeviceTable)
        addVendor(row.VendorID);
    addVendor(tables.OnBoardRange.VendorID);
    for (const auto& range : tables.BridgeIdRanges)
        addVendor(range.VendorID);

    int opened = 0;
    for (std::uint16_t vendor : vendors) {
        const auto candidates = PatternsForVendor(patterns, vendor);
        KernelName name(vendor, 0);
        for (std::uint32_t product = 0; product <= 0xFFFF; ++product) {
            const auto p = static_cast<std::uint16_t>(product);
            name.SetProduct(p);
            const bool expected = InTables(tables, vendor, p);
            ASSERT_EQ(AnyMatches(candidates, name.text), expected)
                << "vendor " << std::hex << vendor << " product " << product;
            opened += expected ? 1 : 0;
        }
    }
    // 37 rows plus the 512-ID range; the bridge ranges add their own IDs.
    EXPECT_GE(opened, 37 + 512);
}

TEST(UdevRules, GlobsCoverExactlyTheirRange)
{
    const struct {
        std::uint16_t first;
        std::uint16_t last;
    } ranges[] = {
        {0x0000, 0xFFFF}, {0x4701, 0x4701}, {0x5A00, 0x5BFF}, {0x5100, 0x5101}, {0x00FF, 0x0100},
        {0x1234, 0xABCD}, {0x0000, 0x0000}, {0xFFFF, 0xFFFF}, {0x0009, 0x000A}, {0x7FF0, 0x9A0F},
    };
    for (const auto& range : ranges) {
        const auto globs = HexRangeGlobs(range.first, range.last);
        KernelName name(0, 0);
        for (std::uint32_t value = 0; value <= 0xFFFF; ++value) {
            name.SetProduct(static_cast<std::uint16_t>(value));
            const std::string digits(name.text + 10, 4);
            const bool inside = value >= range.first && value <= range.last;
            ASSERT_EQ(AnyMatches(globs, digits.c_str()), inside)
                << std::hex << range.first << ".." << range.last << " at " << value;
        }
    }
    // A 512-ID range on a 512 boundary takes two patterns, not 512 lines.
    EXPECT_EQ(HexRangeGlobs(0x5A00, 0x5BFF), (std::vector<std::string>{"5[AB]??"}));
}

TEST(UdevRules, IdentitiesAreMergedPerVendor)
{
    DeviceTables tables{};
    for (std::size_t i = 0; i < tables.DeviceTable.size(); ++i)
        tables.DeviceTable[i] = {0x1000, static_cast<std::uint16_t>(0x0100 + i), 2, 1};
    tables.OnBoardRange = {0x2000, 0x0200, 0x03FF};
    tables.BridgeIdRanges = {IdRange{0x2000, 0x0200, 0x03FF}, IdRange{0x2000, 0x0400, 0x0401},
                             IdRange{0x3000, 0x0010, 0x0011}, IdRange{0x1000, 0x0125, 0x0126}};
    const auto identities = TargetIdentities(tables);
    ASSERT_EQ(identities.size(), 3u);
    EXPECT_EQ(identities[0].VendorID, 0x1000);
    EXPECT_EQ(identities[0].FirstProductID, 0x0100);
    EXPECT_EQ(identities[0].LastProductID, 0x0126);
    EXPECT_EQ(identities[1].VendorID, 0x2000);
    EXPECT_EQ(identities[1].FirstProductID, 0x0200);
    EXPECT_EQ(identities[1].LastProductID, 0x0401);
    EXPECT_EQ(identities[2].VendorID, 0x3000);
    ExpectRulesMatchTables(UdevRulesText(tables), tables);
}

TEST(UdevRules, TheInstalledFileOpensExactlyTheBuiltInIdentities)
{
    std::ifstream file(GeneratedUdevRules());
    ASSERT_TRUE(file) << "missing " << GeneratedUdevRules();
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), UdevRulesText(BuiltInDeviceTables()));
    ExpectRulesMatchTables(text.str(), BuiltInDeviceTables());
}

}  // namespace
