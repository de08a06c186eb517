/*
 * Turns arrivals and removals of HID interfaces into calls of one callback with a UTF-8 path. The
 * constructor settles on one of two routes before it returns: a configuration manager callback
 * that gets the notifier as its context, or a window on thread_ that keeps the notifier in its
 * user data. Both end in Deliver, and the destructor undoes whichever was set up.
 */
#include "hid/windows/DeviceNotifier.h"

#include "hid/windows/HidApi.h"
#include "hid/windows/WinText.h"

#include <cfgmgr32.h>
#include <dbt.h>

#include <cstddef>
#include <cwchar>

namespace {

// cfgmgr32's notification calls, looked up at run time: systems before
// Windows 8 and wine do not export them, and MinGW-w64's cfgmgr32.h (10.0)
// declares their types but not the functions themselves.
using CmRegister = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER filter, PVOID context, PCM_NOTIFY_CALLBACK callback,
                                      PHCMNOTIFICATION notification);
using CmUnregister = CONFIGRET(WINAPI*)(HCMNOTIFICATION notification);

constexpr UINT StopMessage = WM_APP + 1;
constexpr wchar_t WindowClassName[] = L"Qz47HidNotices";

DWORD CALLBACK ConfigManagerCallback(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                     PCM_NOTIFY_EVENT_DATA data, DWORD size)
{
    // The event data ends in a path of variable length, so size must reach past its offset by at
    // least one WCHAR before SymbolicLink is read. Other events are acknowledged and ignored.
    if (context == nullptr || data == nullptr || size < offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink) + sizeof(WCHAR) ||
        data->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE)
        return ERROR_SUCCESS;
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL || action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL)
        static_cast<DeviceNotifier*>(context)->Deliver(data->u.DeviceInterface.SymbolicLink,
                                                       action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL);
    return ERROR_SUCCESS;
}

LRESULT CALLBACK NoticeWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Null for the messages sent while the window is being created, and again once RunWindow has
    // cleared it; those go to the default procedure.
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
    // Route::Best falls through to the window when the configuration manager cannot be used; when
    // the window fails too, source_ stays None.
    if (route == Route::Best && RegisterWithConfigManager())
        source_ = Source::ConfigManager;
    else if (StartWindowThread())
        source_ = Source::WindowMessages;
}

// Must not run from inside the notice: both routes wait here for a running callback to return,
// which would then wait for itself.
DeviceNotifier::~DeviceNotifier()
{
    if (cmNotification_ != nullptr) {
        // Returns once no callback runs any more.
        reinterpret_cast<CmUnregister>(cmUnregister_)(static_cast<HCMNOTIFICATION>(cmNotification_));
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
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = HidInterfaceClass();
    HCMNOTIFICATION notification = nullptr;
    // Notices may arrive on another thread before this call returns. They need only notice_, which
    // the constructor has already set.
    if (registerNotice(&filter, this, ConfigManagerCallback, &notification) != CR_SUCCESS || notification == nullptr)
        return false;
    cmNotification_ = notification;
    cmUnregister_ = reinterpret_cast<void*>(unregister);
    return true;
}

bool DeviceNotifier::StartWindowThread()
{
    // Carries the outcome back from the new thread: get() blocks until RunWindow has registered
    // for notices or given up. After a failure the thread is joined at once, so the destructor
    // finds nothing to stop.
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
    // The class belongs to the process and is not unregistered here, so a second notifier finds it
    // in place and shares it.
    if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        ready->set_value(false);
        return;
    }
    // Created on this thread because a window's messages go to the queue of the thread that
    // created it, which the loop below empties.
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
    // Stored before the promise is fulfilled, so that the constructing thread sees the window once
    // get() returns and the destructor can post to it.
    window_ = window;
    ready->set_value(true);  // ready is gone after this

    MSG message;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error; either ends the loop, as StopMessage
    // does.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.hwnd == window && message.message == StopMessage)
            break;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // Runs on this thread since only the creating thread may destroy a window. Notices are ended
    // first, then the notifier is detached, so messages sent during destruction no longer reach
    // it.
    UnregisterDeviceNotification(registration);
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
}
