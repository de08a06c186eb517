#pragma once

#include <string>

// Paths of this checkout and of this build that tests open. They live in one
// small file of their own: a path in a test file's compile flags differs
// between checkouts, and would make each new checkout compile that file again
// instead of taking it from the compiler cache.

// The folder of the sample images, samples/ of the checkout.
std::string SamplesDir();
// SamplesDir() + "/" + file.
std::string SamplePath(const std::string& file);
// The command-line program of this build (empty when it is not built).
std::string CliProgram();
// The udev rules file that this build writes for installation.
std::string GeneratedUdevRules();
