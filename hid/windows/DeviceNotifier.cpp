#include "hid/windows/DeviceNotifier.h"

#include "hid/windows/HidApi.h"
#include "hid/windows/WinText.h"

#include <dbt.h>

#include <cwchar>

namespace {

// cfgmgr32's notification interface as the system documents it. Declared
// here because it is looked up at run time: not every system exports it
// and not every SDK's headers declare it.
constexpr ULONG CmFilterTypeDeviceInterface = 0;
constexpr ULONG CmActionInterfaceArrival = 0;
constexpr ULONG CmActionInterfaceRemoval = 1;
constexpr DWORD CmSuccess = 0;
constexpr std::size_t MaxDeviceIdLength = 200;

struct CmNotifyFilter {
    DWORD Size;
    DWORD Flags;
    ULONG FilterType;
    DWORD Reserved;
    union {
        GUID ClassGuid;
        HANDLE Target;
        WCHAR InstanceId[MaxDeviceIdLength];
    } Filter;
};

// The start of the event data for the device-interface filter.
struct CmNotifyInterfaceEvent {
    ULONG FilterType;
    DWORD Reserved;
    GUID ClassGuid;
    WCHAR SymbolicLink[1];
};

using CmCallback = DWORD(WINAPI*)(void* notification, void* context, ULONG action, const CmNotifyInterfaceEvent* data,
                                  DWORD size);
using CmRegister = DWORD(WINAPI*)(CmNotifyFilter* filter, void* context, CmCallback callback, void** notification);
using CmUnregister = DWORD(WINAPI*)(void* notification);

constexpr UINT StopMessage = WM_APP + 1;
constexpr wchar_t WindowClassName[] = L"Qz47HidNotices";

DWORD WINAPI ConfigManagerCallback(void*, void* context, ULONG action, const CmNotifyInterfaceEvent* data, DWORD size)
{
    if (context == nullptr || data == nullptr || size < sizeof(CmNotifyInterfaceEvent) ||
        data->FilterType != CmFilterTypeDeviceInterface)
        return ERROR_SUCCESS;
    if (action == CmActionInterfaceArrival || action == CmActionInterfaceRemoval)
        static_cast<DeviceNotifier*>(context)->Deliver(data->SymbolicLink, action == CmActionInterfaceArrival);
    return ERROR_SUCCESS;
}

LRESULT CALLBACK NoticeWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* notifier = reinterpret_cast<DeviceNotifier*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_DEVICECHANGE && notifier != nullptr &&
        (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) && lParam != 0) {
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            const auto* change = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
            notifier->Deliver(change->dbcc_name, wParam == DBT_DEVICEARRIVAL);
        }
        return TRUE;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

GUID HidInterfaceClass()
{
    GUID guid{};
    HidD_GetHidGuid(&guid);
    return guid;
}

}  // namespace

DeviceNotifier::DeviceNotifier(Notice notice, Route route) : notice_(std::move(notice))
{
    if (route == Route::Best && RegisterWithConfigManager())
        source_ = Source::ConfigManager;
    else if (StartWindowThread())
        source_ = Source::WindowMessages;
}

DeviceNotifier::~DeviceNotifier()
{
    if (cmNotification_ != nullptr) {
        // Returns once no callback runs any more.
        reinterpret_cast<CmUnregister>(cmUnregister_)(cmNotification_);
    }
    if (thread_.joinable()) {
        if (window_ != nullptr)
            PostMessageW(static_cast<HWND>(window_), StopMessage, 0, 0);
        thread_.join();
    }
}

void DeviceNotifier::Deliver(const wchar_t* path, bool arrived)
{
    if (path != nullptr && notice_)
        notice_(Utf8Of(std::wstring_view(path, std::wcslen(path))), arrived);
}

bool DeviceNotifier::RegisterWithConfigManager()
{
    HMODULE library = LoadLibraryW(L"cfgmgr32.dll");
    if (library == nullptr)
        return false;
    // The library stays loaded for the life of the process.
    const auto registerNotice = reinterpret_cast<CmRegister>(
        reinterpret_cast<void*>(GetProcAddress(library, "CM_Register_Notification")));
    const auto unregister = reinterpret_cast<CmUnregister>(
        reinterpret_cast<void*>(GetProcAddress(library, "CM_Unregister_Notification")));
    if (registerNotice == nullptr || unregister == nullptr)
        return false;
    CmNotifyFilter filter{};
    filter.Size = sizeof filter;
    filter.FilterType = CmFilterTypeDeviceInterface;
    filter.Filter.ClassGuid = HidInterfaceClass();
    void* notification = nullptr;
    if (registerNotice(&filter, this, ConfigManagerCallback, &notification) != CmSuccess || notification == nullptr)
        return false;
    cmNotification_ = notification;
    cmUnregister_ = reinterpret_cast<void*>(unregister);
    return true;
}

bool DeviceNotifier::StartWindowThread()
{
    std::promise<bool> ready;
    auto registered = ready.get_future();
    thread_ = std::thread([this, &ready] { RunWindow(&ready); });
    if (registered.get())
        return true;
    thread_.join();
    window_ = nullptr;
    return false;
}

void DeviceNotifier::RunWindow(std::promise<bool>* ready)
{
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = NoticeWindowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = WindowClassName;
    if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        ready->set_value(false);
        return;
    }
    HWND window = CreateWindowExW(0, WindowClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (window == nullptr) {
        ready->set_value(false);
        return;
    }
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = HidInterfaceClass();
    HDEVNOTIFY registration = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (registration == nullptr) {
        DestroyWindow(window);
        ready->set_value(false);
        return;
    }
    window_ = window;
    ready->set_value(true);  // ready is gone after this

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.hwnd == window && message.message == StopMessage)
            break;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    UnregisterDeviceNotification(registration);
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
}
