// The public print set the tests read: the folder named by TOV_DATA_DIR in the environment, else the one
// the build was configured with. A test that needs it starts with TOV_REQUIRE_PRINT_SET(), so that
// without it the test fails with one line saying where it looked rather than on empty images.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tovtest {

inline std::string printSetDir() {
    const char* named = std::getenv("TOV_DATA_DIR");
    return named != nullptr && *named != '\0' ? named : TOV_DATA_DIR;
}

// A file of the set, e.g. "fvc/FVC2000_DB1_B/101_1.tif".
inline std::string printSetPath(const std::string& file) { return printSetDir() + "/" + file; }

// A print of the FVC set by its file name ("101_1.tif").
inline std::string fvcPath(const std::string& name) { return printSetPath("fvc/FVC2000_DB1_B/" + name); }

// Empty when the set is there; else the line that says where it was looked for and how to name another.
inline std::string printSetMissing() {
    std::error_code error;
    if (std::filesystem::is_regular_file(fvcPath("101_1.tif"), error)) return {};
    return "public print set not found: no fvc/FVC2000_DB1_B/101_1.tif under " + printSetDir() +
           " (name its folder with TOV_DATA_DIR in the environment, or cmake -DTOV_DATA_DIR=<folder>)";
}

}  // namespace tovtest

#define TOV_REQUIRE_PRINT_SET()                                                         \
    do {                                                                                \
        if (const std::string missing = ::tovtest::printSetMissing(); !missing.empty()) \
            GTEST_FAIL() << missing;                                                    \
    } while (0)
