#pragma once
// A progress bar on a line of text: "[######      ]", width cells between
// the brackets, done of total of them filled.
#include <algorithm>
#include <cstddef>
#include <string>

inline std::string TextBar(long long done, long long total, int width)
{
    const long long filled = total > 0 ? std::clamp(done, 0LL, total) * width / total : 0;
    std::string bar = "[" + std::string(static_cast<std::size_t>(width), ' ') + "]";
    bar.replace(1, static_cast<std::size_t>(filled), static_cast<std::size_t>(filled), '#');
    return bar;
}
