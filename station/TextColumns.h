#pragma once
// Small text forms shared by the records' exports and tables.
#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// A CSV field, quoted only where RFC 4180 needs it.
inline std::string CsvField(std::string_view text)
{
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// Lines of cells in columns two spaces apart, each as wide as its widest
// cell; no spaces at the ends of lines.
inline void WriteColumns(std::ostream& out, const std::vector<std::vector<std::string>>& lines)
{
    if (lines.empty())
        return;
    std::vector<std::size_t> widths(lines.front().size(), 0);
    for (const auto& line : lines)
        for (std::size_t i = 0; i < line.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], line[i].size());
    for (const auto& line : lines) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i)
            text += line[i] + (i + 1 < line.size() && i < widths.size()
                                   ? std::string(widths[i] - line[i].size() + 2, ' ')
                                   : std::string());
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        out << text << "\n";
    }
}
