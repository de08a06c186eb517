#pragma once
// Hot-plug notices of HID interfaces on Windows. Where cfgmgr32 offers
// CM_Register_Notification (looked up at run time: older systems, older
// MinGW headers and wine lack it) the system calls back on a thread of its
// pool; otherwise a message-only window on a thread of its own takes
// WM_DEVICECHANGE from RegisterDeviceNotificationW. Each arrival or removal
// of an interface calls notice(path, arrived) on that thread. Destroying the
// notifier unregisters and ends its thread.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

class DeviceNotifier {
public:
    enum class Route { Best, WindowMessages };
    enum class Source { None, ConfigManager, WindowMessages };

    using Notice = std::function<void(const std::string& path, bool arrived)>;

    // Registers before returning: notices of changes after that are not lost.
    DeviceNotifier(Notice notice, Route route = Route::Best);
    ~DeviceNotifier();
    DeviceNotifier(const DeviceNotifier&) = delete;
    DeviceNotifier& operator=(const DeviceNotifier&) = delete;

    // Where the notices come from; None when registration failed.
    Source Registered() const { return source_; }
    // The message-only window (an HWND), null when the other route is in use.
    void* Window() const { return window_; }

    // For the window procedure and the callback.
    void Deliver(const wchar_t* path, bool arrived);

private:
    bool RegisterWithConfigManager();
    bool StartWindowThread();
    void RunWindow(std::promise<bool>* ready);

    Notice notice_;
    Source source_ = Source::None;
    void* cmNotification_ = nullptr;
    void* cmUnregister_ = nullptr;  // CM_Unregister_Notification
    void* window_ = nullptr;
    std::thread thread_;
};
