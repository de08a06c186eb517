/*
 * Converts between UTF-16 and UTF-8 with the Win32 converters, calling each one twice: first for
 * the size, then to fill a string of exactly that size. A conversion that fails gives an empty
 * string.
 */
#include "hid/windows/WinText.h"

#include <windows.h>

#include <iterator>

std::string Utf8Of(std::wstring_view text)
{
    if (text.empty())
        return {};
    // The length is passed explicitly, so text need not end in a zero and the returned count
    // includes none.
    const int size = static_cast<int>(text.size());
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), bytes, nullptr, nullptr);
    return result;
}

std::wstring WideOf(std::string_view utf8)
{
    if (utf8.empty())
        return {};
    const int size = static_cast<int>(utf8.size());
    const int chars = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(chars > 0 ? chars : 0), L'\0');
    if (chars > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, result.data(), chars);
    return result;
}

std::string ErrorText(unsigned long error)
{
    wchar_t text[256] = {};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                   static_cast<DWORD>(std::size(text)), nullptr);
    // n is 0 when the system has no text for the code or the text does not fit; the view is then
    // empty and only the number is reported.
    std::wstring_view message(text, n);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                                message.back() == L'.'))
        message.remove_suffix(1);
    if (message.empty())
        return "error " + std::to_string(error);
    return Utf8Of(message) + " (error " + std::to_string(error) + ")";
}
