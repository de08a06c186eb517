// The Windows back end on the system's HID stack. No target is attached on
// a test machine: the interfaces there are keyboards, mice and the like (under
// wine its two virtual devices), which must be listed with their identity and
// capabilities and must fail the download capability test.
#include "core/EventQueueLoop.h"
#include "device/Discovery.h"
#include "hid/HidController.h"
#include "hid/windows/WinHidConnection.h"
#include "hid/windows/WindowsHidBackend.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks the Windows HID back end at two levels. Some tests scan, open, read and write the
// interfaces of the machine they run on, and skip or loosen their checks where its devices can't
// be foretold; UnderWine, which looks for a function that only wine's ntdll exports, turns on the
// exact ones. Others feed tables of error codes and reports to the plain functions behind the back
// end, with no device involved. The hot-plug tests register through Watch, and the last one sends
// the notice window its messages itself, then follows the effect through Scan and Open.
bool UnderWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The result points into the list, so it is good only while that list lives unchanged; null when
// no entry matches.
const HidInterfaceInfo* FindByIds(const std::vector<HidInterfaceInfo>& list, std::uint16_t vendor,
                                  std::uint16_t product)
{
    const auto it = std::find_if(list.begin(), list.end(), [&](const HidInterfaceInfo& info) {
        return info.VendorID == vendor && info.ProductID == product;
    });
    return it == list.end() ? nullptr : &*it;
}

// Wine's virtual HID bus: a mouse-like and a keyboard-like collection.
constexpr std::uint16_t WineVendor = 0x845E;

TEST(WindowsHidBackend, ListsTheSystemsInterfacesWithIdentityAndCapabilities)
{
    WindowsHidBackend backend;
    const auto list = backend.Scan();
    for (const auto& info : list) {
        SCOPED_TRACE(info.Path);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(info.Path.rfind(R"(\\?\)", 0), 0u) << "a device interface path";
        EXPECT_FALSE(info.Name.empty());
        EXPECT_FALSE(info.DeviceKey.empty());
        EXPECT_LE(info.InputValueCaps.size(), MaxValueCaps);
    }
    // Callers can rely on the order by path; the removal test below does when it compares the
    // first entries of two scans.
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                               [](const auto& a, const auto& b) { return a.Path < b.Path; }));
    // On real Windows the attached devices are unknown, so only the general rules above can be
    // checked.
    if (!UnderWine())
        return;
    const HidInterfaceInfo* mouse = FindByIds(list, WineVendor, 0x0001);
    const HidInterfaceInfo* keyboard = FindByIds(list, WineVendor, 0x0002);
    // Asserted rather than expected, because both pointers are dereferenced below.
    ASSERT_NE(mouse, nullptr) << list.size() << " interfaces listed";
    ASSERT_NE(keyboard, nullptr);
    EXPECT_TRUE(mouse->CapsValid);
    // Page 1 of the HID usage tables is Generic Desktop, where usage 2 is a mouse and usage 6 a
    // keyboard.
    EXPECT_EQ(mouse->Caps.UsagePage, 0x0001);
    EXPECT_EQ(mouse->Caps.Usage, 0x0002);
    EXPECT_GT(mouse->Caps.InputReportByteLength, 1) << "the report ID byte and at least one more";
    EXPECT_TRUE(keyboard->CapsValid);
    EXPECT_EQ(keyboard->Caps.UsagePage, 0x0001);
    EXPECT_EQ(keyboard->Caps.Usage, 0x0006);
    EXPECT_NE(mouse->DeviceKey, keyboard->DeviceKey);
}

TEST(WindowsHidBackend, NoInterfaceOfATestMachinePassesTheCapabilityTest)
{
    EventQueueLoop loop(EventQueueLoop::Clock::Manual);
    // The count is read straight after Enumerate without running the loop, so the visits must be
    // made before that call returns.
    HidController controller(loop, std::make_unique<WindowsHidBackend>());
    int seen = 0;
    controller.Enumerate([&](HidDevice& device, int) {
        ++seen;
        EXPECT_FALSE(PassesCapabilityTest(device)) << device.Path();
        return true;
    });
    if (UnderWine()) {
        EXPECT_GE(seen, 2);
    }
}

TEST(WindowsHidBackend, AnAbsentInterfaceIsNotOpenedAndTheTextSaysItIsGone)
{
    WindowsHidBackend backend;
    HidInterfaceInfo absent;
    // A well-formed path that no device is expected to have, so that the system's own "not found"
    // answer is what gets turned into text.
    absent.Path = R"(\\?\hid#vid_fff8&pid_5a00#0&0&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030})";
    absent.Name = "QZ47 test board";
    std::string error;
    EXPECT_EQ(backend.Open(absent, error), nullptr);
    EXPECT_EQ(error, "QZ47 test board (" + absent.Path + ") is no longer present.");
}

// Mentions must all occur in the text and Omits must not; a case without forbidden words leaves
// Omits out.
struct FailureTextCase {
    const char* Name;
    unsigned long Error;
    std::vector<std::string> Mentions;
    std::vector<std::string> Omits = {};
};

class OpenFailure : public testing::TestWithParam<FailureTextCase> {};

TEST_P(OpenFailure, NamesTheInterfaceAndTheCauseInWindowsTerms)
{
    const std::string text = WinOpenFailureText("Board", R"(\\?\hid#x)", GetParam().Error);
    EXPECT_NE(text.find(R"(Board (\\?\hid#x))"), std::string::npos) << text;
    for (const auto& part : GetParam().Mentions)
        EXPECT_NE(text.find(part), std::string::npos) << "missing \"" << part << "\" in: " << text;
    for (const auto& part : GetParam().Omits)
        EXPECT_EQ(text.find(part), std::string::npos) << "\"" << part << "\" in: " << text;
}

// Access denied and a sharing violation are easily confused, so each case also forbids wording
// that belongs to the other. An error without a text of its own must show its number:
// ERROR_GEN_FAILURE is 31.
INSTANTIATE_TEST_SUITE_P(
    WindowsHidBackend, OpenFailure,
    testing::Values(FailureTextCase{"AccessDenied", ERROR_ACCESS_DENIED,
                                    {"access denied", "keyboard, mouse, pen and touch-screen collections"}, {"program that"}},
                    FailureTextCase{"Shared", ERROR_SHARING_VIOLATION, {"in use by another program"}, {"Windows keeps"}},
                    FailureTextCase{"Unplugged", ERROR_DEVICE_NOT_CONNECTED, {"is no longer present."}},
                    FailureTextCase{"Other", ERROR_GEN_FAILURE, {"Cannot open", "(error 31)"}}),
    [](const auto& info) { return std::string(info.param.Name); });

// An open connection to one of the machine's own interfaces.
class SystemInterface : public testing::Test {
protected:
    // Takes the first interface that opens for both reading and writing. A skip here also skips
    // the test body, so the tests may use connection without checking it for null.
    void SetUp() override
    {
        for (const auto& candidate : backend.Scan()) {
            // An interface without input reports would leave the pending-read test nothing to wait
            // for.
            if (!candidate.CapsValid || candidate.Caps.InputReportByteLength == 0)
                continue;
            std::string error;
            auto opened = backend.Open(candidate, error);
            // The type is checked while opened still owns the connection, and ownership moves only
            // on a match; a candidate that doesn't suit is closed at the end of its pass.
            if (auto* windows = dynamic_cast<WinHidConnection*>(opened.get()); windows && !windows->FeatureOnly()) {
                info = candidate;
                connection.reset(static_cast<WinHidConnection*>(opened.release()));
                return;
            }
        }
        GTEST_SKIP() << "no HID interface of this machine opens for reading and writing";
    }

    // Members are destroyed in reverse order, so the connection goes before the backend it came
    // from.
    WindowsHidBackend backend;
    HidInterfaceInfo info;
    std::unique_ptr<WinHidConnection> connection;
};

TEST_F(SystemInterface, AReportTheInterfaceHasNoRoomForIsRefusedWithoutSendingIt)
{
    // One byte more than the report length, with a last byte that isn't zero: a zero tail could be
    // cut to fit, as the Padding cases show. For a length of 0 the buffer is a single byte, the
    // second assignment overwrites the first, and {1} is still too long.
    std::vector<std::uint8_t> tooLong(std::size_t{info.Caps.OutputReportByteLength} + 1, 0);
    tooLong[0] = 5;
    tooLong.back() = 1;
    EXPECT_FALSE(connection->Write(tooLong.data(), tooLong.size()));
    std::vector<std::uint8_t> feature(std::size_t{info.Caps.FeatureReportByteLength} + 1, 0);
    feature[0] = 5;
    feature.back() = 1;
    EXPECT_FALSE(connection->SetFeature(feature.data(), feature.size()));
    // No system error shows that the refusal came from the length check and not from the device.
    EXPECT_EQ(connection->LastError(), 0u) << "nothing reached the system";
    EXPECT_TRUE(connection->Usable());
}

TEST_F(SystemInterface, AWriteAndAFeatureReportTheDeviceRefusesFailWithoutCountingItGone)
{
    if (!UnderWine())
        GTEST_SKIP() << "what a real keyboard or mouse accepts is its own affair";
    // Wine's devices have no output or feature reports: a connection that
    // takes them for a target's sends reports the system refuses (87).
    connection.reset();
    // The claimed lengths let both reports past the connection's own length check: 8 feature bytes
    // fit into 9 with one zero added, and 64 output bytes fit exactly.
    HidCaps claimed = info.Caps;
    claimed.OutputReportByteLength = 64;
    claimed.FeatureReportByteLength = 9;
    const std::wstring path(info.Path.begin(), info.Path.end());
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    WinHidConnection target(handle, false, claimed);

    const std::uint8_t feature[8] = {5, 0x80};
    // Sent first on a new connection, so the error read next can only come from this call.
    EXPECT_FALSE(target.SetFeature(feature, sizeof feature));
    EXPECT_NE(target.LastError(), 0u);
    const std::uint8_t packet[64] = {5, 0x80};
    EXPECT_FALSE(target.Write(packet, sizeof packet));
    EXPECT_EQ(target.LastError(), static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(target.Usable()) << "a refused report is no more than that";
}

struct GoneCase {
    const char* Name;
    std::vector<unsigned long> Errors;
    bool Answers;      // whether the device still answers the class driver
    bool Gone;
    bool AsksDevice;   // whether the device was asked at all
};

class FailureMeaning : public testing::TestWithParam<GoneCase> {};

TEST_P(FailureMeaning, CountsTheDeviceGoneOnlyWhenTheCodeOrTheDeviceSaysSo)
{
    for (const unsigned long error : GetParam().Errors) {
        SCOPED_TRACE(error);
        int asked = 0;
        // The question is passed as a function so that it is put only when the code alone doesn't
        // settle the matter.
        const bool gone = WinFailureMeansGone(error, [&] {
            ++asked;
            return GetParam().Answers;
        });
        EXPECT_EQ(gone, GetParam().Gone);
        EXPECT_EQ(asked > 0, GetParam().AsksDevice);
    }
}

// The codes of a removed device, those that also mean a stalled report (some
// host controllers answer a surprise removal with ERROR_GEN_FAILURE), and a
// refused report, a time-out.
const std::vector<unsigned long> RemovalCodes = {ERROR_DEVICE_NOT_CONNECTED, ERROR_FILE_NOT_FOUND, ERROR_DEV_NOT_EXIST,
                                                 433 /* ERROR_NO_SUCH_DEVICE */, ERROR_INVALID_HANDLE, ERROR_OPERATION_ABORTED};
const std::vector<unsigned long> AmbiguousCodes = {ERROR_GEN_FAILURE, ERROR_IO_DEVICE};
const std::vector<unsigned long> RefusalCodes = {ERROR_INVALID_PARAMETER, ERROR_TIMEOUT, ERROR_SEM_TIMEOUT,
                                                 ERROR_INVALID_FUNCTION};

// The answers are chosen to go against the codes: a removal code means gone although the device
// would answer, and a refusal does not although it wouldn't. Only the ambiguous codes follow the
// answer, giving opposite results for the same list.
INSTANTIATE_TEST_SUITE_P(
    WindowsHidBackend, FailureMeaning,
    testing::Values(GoneCase{"Removal", RemovalCodes, true, true, false},
                    GoneCase{"StalledReportOfAPresentDevice", AmbiguousCodes, true, false, true},
                    GoneCase{"SurpriseRemoval", AmbiguousCodes, false, true, true},
                    GoneCase{"Refusal", RefusalCodes, false, false, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SystemInterface, TheSystemHoldsAsManyInputReportsAsHidraw)
{
    // The HID class driver keeps a ring of input reports for each open handle and drops the oldest
    // when it is full, so this count bounds how far a reader may fall behind.
    EXPECT_EQ(connection->InputBufferCount(), WinHidConnection::InputBuffers);
}

TEST_F(SystemInterface, APendingReadEndsWithTheConnectionAtOnce)
{
    // Atomic because reports may arrive on another thread. The number isn't checked, since
    // somebody may be using the keyboard or mouse.
    std::atomic<int> reports{0};
    connection->StartReading([&](const std::uint8_t*, std::size_t) { ++reports; });
    // Let the read reach the system and stay pending there.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // If the read had already failed, closing would be quick for the wrong reason.
    ASSERT_TRUE(connection->Usable()) << "the read failed instead of waiting: error " << connection->LastError();
    const auto start = std::chrono::steady_clock::now();
    // Destroying the connection must cancel the read and finish with the callback, which refers to
    // a local of this test.
    connection.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2)) << "closing waited for the read";
}

// Room is the report length the device takes, and Sent the whole buffer expected after padding.
struct PadCase {
    const char* Name;
    std::vector<std::uint8_t> Report;
    std::size_t Room;
    bool Fits;
    std::vector<std::uint8_t> Sent;  // when it fits
};

class Padding : public testing::TestWithParam<PadCase> {};

TEST_P(Padding, FillsTheReportLengthWithZerosAndCutsOnlyAZeroTail)
{
    // Filled with a value other than zero, so that padding has to be written to be seen and a
    // refused report can be shown to leave the buffer alone.
    std::vector<std::uint8_t> buffer(GetParam().Room, 0xEE);
    const auto& report = GetParam().Report;
    EXPECT_EQ(PadReport(report.data(), report.size(), buffer), GetParam().Fits);
    if (GetParam().Fits)
        EXPECT_EQ(buffer, GetParam().Sent);
    else
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(GetParam().Room, 0xEE)) << "untouched";
}

// With room for 6, {9, 1, 2, 3, 4, 5, 0, 0} loses only zeros and fits, while a 7 as the eighth
// byte would be lost and makes the report refused. An empty report is refused too, not sent as all
// zeros.
INSTANTIATE_TEST_SUITE_P(
    WindowsHidBackend, Padding,
    testing::Values(PadCase{"Shorter", {9, 1, 2, 3, 4, 5, 6, 7}, 9, true, {9, 1, 2, 3, 4, 5, 6, 7, 0}},
                    PadCase{"Exact", {9, 1, 2, 3, 4, 5, 6, 7}, 8, true, {9, 1, 2, 3, 4, 5, 6, 7}},
                    // An 8-byte mode-entry row to a bridge whose feature report is 6 bytes long.
                    PadCase{"ZeroTailCut", {9, 1, 2, 3, 4, 5, 0, 0}, 6, true, {9, 1, 2, 3, 4, 5}},
                    PadCase{"DataInTheExcess", {9, 1, 2, 3, 4, 5, 0, 7}, 6, false, {}},
                    PadCase{"Empty", {}, 9, false, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- hot-plug notices ----

struct NoticeCase {
    const char* Name;
    DeviceNotifier::Route Route;
};

class Notices : public testing::TestWithParam<NoticeCase> {};

TEST_P(Notices, RegisteringGivesOneNoticeAtOnce)
{
    WindowsHidBackend backend(GetParam().Route);
    std::atomic<int> notices{0};
    backend.Watch([&] { ++notices; });
    ASSERT_NE(backend.Notices(), DeviceNotifier::Source::None) << "registration failed";
    // Given before Watch returns; a device of the system (wine's own HID bus
    // still starting) may add a real one of its own meanwhile.
    EXPECT_GE(notices, 1);
    // The window route must be used when asked for, and under wine the best route ends there as
    // well. On real Windows the best route may be another one, so its source is not pinned.
    if (GetParam().Route == DeviceNotifier::Route::WindowMessages || UnderWine()) {
        EXPECT_EQ(backend.Notices(), DeviceNotifier::Source::WindowMessages);
    }
}

INSTANTIATE_TEST_SUITE_P(WindowsHidBackend, Notices,
                         testing::Values(NoticeCase{"Best", DeviceNotifier::Route::Best},
                                         NoticeCase{"MessageWindow", DeviceNotifier::Route::WindowMessages}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The notice the system sends the window for one interface.
struct InterfaceChange {
    // The system's structure ends in a name array declared with one character; Rest is the room
    // into which a real path runs on, terminator included.
    DEV_BROADCAST_DEVICEINTERFACE_W Header;
    wchar_t Rest[200];
};

// SendMessageW returns only after the window has handled the message, so the caller can check the
// effects at once without waiting.
void SendChange(HWND window, WPARAM what, const std::wstring& path)
{
    InterfaceChange change{};
    change.Header.dbcc_size = sizeof change;
    change.Header.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // The count of size + 1 takes the terminator along.
    std::wcsncpy(change.Header.dbcc_name, path.c_str(), path.size() + 1);
    SendMessageW(window, WM_DEVICECHANGE, what, reinterpret_cast<LPARAM>(&change));
}

TEST(WindowsHidBackend, ARemovalNoticeEndsTheArrivalOfAPathThatComesBack)
{
    // Windows gives a board on the same port the same path: the removal
    // notice is what tells its next arrival from the one held before.
    WindowsHidBackend backend(DeviceNotifier::Route::WindowMessages);
    std::atomic<int> notices{0};
    backend.Watch([&] { ++notices; });
    const auto window = static_cast<HWND>(backend.NoticeWindow());
    ASSERT_NE(window, nullptr);
    // Scanned after Watch, so that the entry carries the arrival number which the notices below
    // will outdate.
    const auto before = backend.Scan();
    if (before.empty())
        GTEST_SKIP() << "no HID interface on this machine";
    const HidInterfaceInfo& held = before.front();
    // The case of a path in a notice may differ from the one a scan gives, so the back end has to
    // match them regardless of case.
    std::wstring upper(held.Path.begin(), held.Path.end());
    for (auto& c : upper)
        c = static_cast<wchar_t>(std::towupper(c));

    // The device itself stays attached throughout; only the notices say that it went and came
    // back.
    SendChange(window, DBT_DEVICEREMOVECOMPLETE, upper);
    SendChange(window, DBT_DEVICEARRIVAL, upper);
    EXPECT_EQ(notices, 3) << "one at registration, one per notice";

    std::string error;
    // The path still exists, so opening by path alone would succeed: it is the outdated arrival
    // number that must stop it.
    EXPECT_EQ(backend.Open(held, error), nullptr) << "the old arrival is not opened";
    EXPECT_NE(error.find("is no longer present"), std::string::npos) << error;
    const auto after = backend.Scan();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().Path, held.Path);
    // One removal and one arrival move the number on by exactly one, and the entry with the new
    // number opens again.
    EXPECT_EQ(after.front().Arrival, held.Arrival + 1);
    auto fresh = backend.Open(after.front(), error);
    EXPECT_NE(fresh, nullptr) << error;
}

}  // namespace
