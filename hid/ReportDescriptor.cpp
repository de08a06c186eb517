/*
 * Walks a report descriptor once, item by item, and works out from it the report lengths and input
 * value capabilities. NextItem decodes one item, and DescriptorParser hands it to the main, global
 * or local handler by type. Global state stays in force until an item changes it or a pop restores
 * it, while usages last only until the next main item has used them. Bits are summed per report
 * kind and report ID, so the lengths are known only at the end. Usage page, usage and value
 * capabilities go into info along the way, which is why ParseReportDescriptor clears info again
 * when the parse fails.
 */
#include "hid/ReportDescriptor.h"

#include <algorithm>
#include <array>

namespace {

enum ItemType : std::uint8_t { MainItem = 0, GlobalItem = 1, LocalItem = 2, ReservedItem = 3 };

enum MainTag : std::uint8_t { TagInput = 0x8, TagOutput = 0x9, TagCollection = 0xA, TagFeature = 0xB, TagEndCollection = 0xC };

enum GlobalTag : std::uint8_t {
    TagUsagePage = 0x0,
    TagUnit = 0x6,  // tags 0x1..0x6: logical and physical extents, unit exponent, unit
    TagReportSize = 0x7,
    TagReportID = 0x8,
    TagReportCount = 0x9,
    TagPush = 0xA,
    TagPop = 0xB,
};

enum LocalTag : std::uint8_t { TagUsage = 0x0, TagUsageMinimum = 0x1, TagUsageMaximum = 0x2 };

enum ReportKind : std::size_t { KindInput, KindOutput, KindFeature, KindCount };

// Read as a short item this byte would be of the reserved type, so NextItem must test for it
// before decoding the bit fields.
constexpr std::uint8_t LongItemPrefix = 0xFE;
constexpr std::uint32_t FlagConstant = 0x01;
constexpr std::uint32_t FlagVariable = 0x02;

// Limits past which a descriptor counts as broken.
constexpr std::size_t MaxPushDepth = 8;
constexpr std::uint32_t MaxReportSizeBits = 256;
// 65534 data bytes and the ID byte make 65535, the largest length the 16-bit fields of HidCaps
// hold.
constexpr std::uint64_t MaxReportDataBytes = 0xFFFE;  // plus the report ID byte still fits 16 bits

struct Item {
    std::uint8_t type = 0;
    std::uint8_t tag = 0;
    std::uint8_t size = 0;  // data bytes: 0, 1, 2 or 4
    std::uint32_t value = 0;
};

// A usage as written: a four-byte usage carries its own page in the high half,
// a shorter one takes the usage page in force when its main item comes.
struct Usage {
    std::uint32_t value = 0;
    bool extended = false;

    // A four-byte 0x00010030 gives page 0x01 and ID 0x30 whatever page is in force; a one-byte
    // 0x30 takes currentPage.
    std::uint16_t Page(std::uint16_t currentPage) const
    {
        return extended ? static_cast<std::uint16_t>(value >> 16) : currentPage;
    }
    std::uint16_t Id() const { return static_cast<std::uint16_t>(value & 0xFFFF); }
};

// Push and pop copy this whole, so a pop also brings back the earlier report ID.
struct GlobalState {
    std::uint16_t usagePage = 0;
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint8_t reportId = 0;
};

// Usages of the next main item. A usage range counts as one entry, named by
// its minimum. Entries past the room are counted as if stored: they could
// only add value capabilities beyond MaxValueCaps.
struct LocalState {
    std::array<Usage, MaxValueCaps> usages{};
    std::size_t count = 0;
    Usage pendingMinimum;
    bool hasPendingMinimum = false;

    // count may grow past the array, so a reader of usages has to check its index against the
    // array size as well as count.
    void Add(Usage usage)
    {
        if (count < usages.size())
            usages[count] = usage;
        ++count;
    }
    // Old entries stay in the array; they are out of reach because readers look only below count.
    void Clear()
    {
        count = 0;
        hasPendingMinimum = false;
    }
};

// Reads the item at pos and moves pos past it. False when the item runs past
// the end or is of the reserved type. Long items are skipped whole (isLong).
bool NextItem(std::span<const std::uint8_t> bytes, std::size_t& pos, Item& item, bool& isLong)
{
    // The caller guarantees pos < bytes.size(); the loop in Parse does so.
    const std::uint8_t prefix = bytes[pos];
    isLong = prefix == LongItemPrefix;
    if (isLong) {
        // A long item has three header bytes: prefix, data size and tag. Checking for them first
        // keeps the subtraction below from wrapping around.
        if (bytes.size() - pos < 3)
            return false;
        const std::size_t dataSize = bytes[pos + 1];
        if (bytes.size() - pos - 3 < dataSize)
            return false;
        pos += 3 + dataSize;
        return true;
    }
    static constexpr std::uint8_t DataSizes[4] = {0, 1, 2, 4};
    // Prefix 0x75 splits into size code 1, type 1 (global) and tag 7, a report size with one data
    // byte.
    item.size = DataSizes[prefix & 0x3];
    item.type = static_cast<std::uint8_t>((prefix >> 2) & 0x3);
    item.tag = static_cast<std::uint8_t>(prefix >> 4);
    if (item.type == ReservedItem)
        return false;
    if (bytes.size() - pos - 1 < item.size)
        return false;
    // Data bytes are little-endian and are not sign-extended: FF 00 gives 0x00FF, and a single FF
    // gives 255.
    item.value = 0;
    for (std::size_t i = 0; i < item.size; ++i)
        item.value |= static_cast<std::uint32_t>(bytes[pos + 1 + i]) << (8 * i);
    pos += 1 + item.size;
    return true;
}

// Good for one descriptor only: nothing resets the state between calls of Parse.
class DescriptorParser {
public:
    explicit DescriptorParser(HidInterfaceInfo& info) : info_(info) {}

    bool Parse(std::span<const std::uint8_t> bytes)
    {
        if (bytes.empty())
            return false;
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            Item item;
            bool isLong = false;
            if (!NextItem(bytes, pos, item, isLong))
                return false;
            if (!isLong && !Apply(item))
                return false;
        }
        // Each collection must be closed again, and there must have been at least one.
        if (depth_ != 0 || !haveTopLevel_)
            return false;
        // Data declared before the first report ID would travel in a report
        // without ID beside reports with one: no parser accepts that.
        if (usesReportIds_ && dataWithoutId_)
            return false;
        // Fields of one report may be spread over the whole descriptor, so the totals are final
        // only here.
        info_.Caps.InputReportByteLength = LongestReport(KindInput);
        info_.Caps.OutputReportByteLength = LongestReport(KindOutput);
        info_.Caps.FeatureReportByteLength = LongestReport(KindFeature);
        return true;
    }

private:
    bool Apply(const Item& item)
    {
        switch (item.type) {
        case MainItem:
            return ApplyMain(item);
        case GlobalItem:
            return ApplyGlobal(item);
        default:
            ApplyLocal(item);
            return true;
        }
    }

    bool ApplyMain(const Item& item)
    {
        bool ok = true;
        switch (item.tag) {
        case TagCollection:
            OpenCollection();
            break;
        case TagEndCollection:
            // Refusing an end without an open collection also keeps the unsigned depth from
            // wrapping around.
            ok = depth_ > 0;
            if (ok)
                --depth_;
            break;
        case TagInput:
            ok = AddField(KindInput, item.value);
            break;
        case TagOutput:
            ok = AddField(KindOutput, item.value);
            break;
        case TagFeature:
            ok = AddField(KindFeature, item.value);
            break;
        default:
            ok = false;
        }
        // Usages belong to one main item, whatever its kind. This has to come after the switch,
        // since OpenCollection and AddField still read them.
        local_.Clear();
        return ok;
    }

    void OpenCollection()
    {
        // Only the first top-level collection names the interface; later ones still add to the
        // report lengths. Without a usage, Caps.Usage keeps its zero.
        if (depth_ == 0 && !haveTopLevel_) {
            haveTopLevel_ = true;
            if (local_.count > 0) {
                info_.Caps.UsagePage = local_.usages[0].Page(global_.usagePage);
                info_.Caps.Usage = local_.usages[0].Id();
            } else {
                info_.Caps.UsagePage = global_.usagePage;
            }
        }
        ++depth_;
    }

    bool AddField(ReportKind kind, std::uint32_t flags)
    {
        if (depth_ == 0)
            return false;
        // ID 0 means that no report ID is in force, as ApplyGlobal refuses an explicit 0.
        if (global_.reportId == 0)
            dataWithoutId_ = true;
        // Widened before multiplying: a size of 256 bits times a 32-bit count would overflow 32
        // bits.
        const std::uint64_t bits = std::uint64_t{global_.reportSize} * global_.reportCount;
        std::uint64_t& total = bits_[kind][global_.reportId];
        // Items of the same kind and ID add up, so 12 bits and then 4 bits make a report of 2
        // bytes. The limit below ends the parse long before the sum could overflow.
        total += bits;
        // Kept apart from the total because a field of zero bits still declares a report, whose
        // length is then 1 for the ID byte.
        declared_[kind][global_.reportId] = true;
        if ((total + 7) / 8 > MaxReportDataBytes)
            return false;
        if (kind == KindInput && IsValueField(flags))
            AddValueCaps();
        return true;
    }

    // Flags 0x02 pass, 0x03 is padding and 0x00 is an array. Size and count come from the global
    // state in force at this item.
    bool IsValueField(std::uint32_t flags) const
    {
        return (flags & FlagConstant) == 0 && (flags & FlagVariable) != 0 && global_.reportSize > 1 &&
               global_.reportCount > 0;
    }

    void AddValueCaps()
    {
        // Entries follow the usages, not the report count: three usages give three entries, one
        // usage with a count of 8 gives one. A field without any usage still gets one entry, on
        // the current page.
        const std::size_t entries = std::max<std::size_t>(local_.count, 1);
        for (std::size_t i = 0; i < entries && info_.InputValueCaps.size() < MaxValueCaps; ++i) {
            HidValueCap cap;
            cap.UsagePage = i < local_.count && i < local_.usages.size() ? local_.usages[i].Page(global_.usagePage)
                                                                         : global_.usagePage;
            cap.ReportID = global_.reportId;
            info_.InputValueCaps.push_back(cap);
        }
    }

    bool ApplyGlobal(const Item& item)
    {
        switch (item.tag) {
        case TagUsagePage:
            global_.usagePage = static_cast<std::uint16_t>(item.value);
            return true;
        case TagReportSize:
            global_.reportSize = item.value;
            return item.value <= MaxReportSizeBits;
        case TagReportID:
            // The cast may cut the value, but the check below uses the full one: 0x101 is stored
            // as 1 and then refused. An accepted ID therefore always fits the 256-entry tables.
            global_.reportId = static_cast<std::uint8_t>(item.value);
            usesReportIds_ = true;
            return item.value >= 1 && item.value <= 0xFF;
        case TagReportCount:
            global_.reportCount = item.value;
            return true;
        case TagPush:
            // With eight states already saved, a further push makes the descriptor count as
            // broken.
            if (pushed_ == stack_.size())
                return false;
            stack_[pushed_++] = global_;
            return true;
        case TagPop:
            if (pushed_ == 0)
                return false;
            global_ = stack_[--pushed_];
            return true;
        default:
            // Extents and units are accepted and ignored, since they do not affect the layout;
            // higher tags than pop are refused.
            return item.tag <= TagUnit;
        }
    }

    void ApplyLocal(const Item& item)
    {
        // The data size, not the value, decides whether the usage carries its own page.
        const Usage usage{item.value, item.size == 4};
        switch (item.tag) {
        case TagUsage:
            local_.Add(usage);
            break;
        case TagUsageMinimum:
            local_.pendingMinimum = usage;
            local_.hasPendingMinimum = true;
            break;
        case TagUsageMaximum:
            // The maximum only completes the range and its value is not used. Without a minimum
            // before it, it adds nothing.
            if (local_.hasPendingMinimum)
                local_.Add(local_.pendingMinimum);
            local_.hasPendingMinimum = false;
            break;
        default:
            break;  // designators, strings and delimiters say nothing about the layout
        }
    }

    // Rounds each report up to whole bytes and takes the longest. Reports of 20 and 64 bits are 3
    // and 8 bytes long, so the result is 9 with the ID byte. The cast cannot cut anything, because
    // AddField has kept each total within MaxReportDataBytes.
    std::uint16_t LongestReport(ReportKind kind) const
    {
        std::uint64_t longest = 0;
        bool any = false;
        for (std::size_t id = 0; id < bits_[kind].size(); ++id) {
            if (!declared_[kind][id])
                continue;
            any = true;
            longest = std::max(longest, (bits_[kind][id] + 7) / 8);
        }
        return any ? static_cast<std::uint16_t>(longest + 1) : 0;
    }

    HidInterfaceInfo& info_;
    GlobalState global_;
    std::array<GlobalState, MaxPushDepth> stack_{};
    std::size_t pushed_ = 0;
    LocalState local_;
    std::size_t depth_ = 0;
    bool haveTopLevel_ = false;
    bool usesReportIds_ = false;
    bool dataWithoutId_ = false;
    // Indexed by kind, then report ID; entry 0 holds the fields declared without an ID.
    std::array<std::array<std::uint64_t, 256>, KindCount> bits_{};
    std::array<std::array<bool, 256>, KindCount> declared_{};
};

}  // namespace

bool ParseReportDescriptor(std::span<const std::uint8_t> descriptor, HidInterfaceInfo& info)
{
    // Entries from an earlier parse must go first: AddValueCaps appends, and counts what is
    // already there against MaxValueCaps.
    info.Caps = HidCaps{};
    info.InputValueCaps.clear();
    DescriptorParser parser(info);
    info.CapsValid = parser.Parse(descriptor);
    // A failure may come after some capabilities were stored, and callers must not see such a
    // partial result.
    if (!info.CapsValid) {
        info.Caps = HidCaps{};
        info.InputValueCaps.clear();
    }
    return info.CapsValid;
}
