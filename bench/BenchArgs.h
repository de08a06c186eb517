#pragma once
// What the benchmark programs share: their numeric options and medians.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

// The number after option name, at least 1; fallback when it is not given.
inline int Argument(int argc, char** argv, const char* name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

template <typename T>
T Median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
