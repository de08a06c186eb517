/*
 * Turns path macros, set when this file is compiled, into strings that tests can call for.
 */
#include "TestPaths.h"

std::string SamplesDir()
{
    return QZ47_SAMPLES_DIR;
}

std::string SamplePath(const std::string& file)
{
    return SamplesDir() + "/" + file;
}

std::string CliProgram()
{
    return QZ47_CLI;
}

std::string GeneratedUdevRules()
{
    return QZ47_GENERATED_UDEV_RULES;
}
