// Writes the udev rules for the known targets:
//   qz47-udev-rules OUTPUT [TABLES_FILE]
// from the built-in device tables, or from TABLES_FILE when given.
#include "packaging/UdevRules.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT [TABLES_FILE]\n", argv[0]);
        return 2;
    }
    DeviceTables loaded;
    const DeviceTables* tables = &BuiltInDeviceTables();
    if (argc == 3) {
        std::string error;
        if (!LoadDeviceTables(argv[2], loaded, error)) {
            std::fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
            return 1;
        }
        tables = &loaded;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << UdevRulesText(*tables);
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
