// What libtovkit.so exports: exactly the names of its export list, and no test seam among them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace {

// Each non-empty line not starting with '#' counts as one name, taken whole with no trimming.
std::set<std::string> listed() {
    std::set<std::string> names;
    std::ifstream list(TOV_SOURCE_DIR "/wrappers/fprint/libtovkit.exports");
    for (std::string line; std::getline(list, line);) {
        if (!line.empty() && line[0] != '#') names.insert(line);
    }
    return names;
}

// Collects every defined dynamic symbol of the built library. If nm cannot be started, the set is
// empty and the equality check fails.
std::set<std::string> exported() {
    std::set<std::string> names;
    FILE* nm = popen("nm -D --defined-only '" TOV_TOVKIT_LIBRARY "'", "r");
    if (nm == nullptr) return names;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        std::string text(line);
        // The symbol is the text after the last space, e.g. "0000000000012340 T tfs_identify\n"
        // gives "tfs_identify" once the line ending is stripped.
        const size_t name = text.find_last_of(' ');
        if (name == std::string::npos) continue;
        std::string symbol = text.substr(name + 1);
        while (!symbol.empty() && (symbol.back() == '\n' || symbol.back() == '\r')) symbol.pop_back();
        names.insert(symbol);
    }
    pclose(nm);
    return names;
}

TEST(ExportList, LibraryExportsItsListAndNoSeam) {
    const std::set<std::string> list = listed();
    // A missing or unreadable list file yields an empty set, so this floor stops the test there.
    ASSERT_GT(list.size(), 100u);
    EXPECT_EQ(exported(), list);
    for (const std::string& name : list) {
        EXPECT_EQ(name.find("Test"), std::string::npos) << name;
        // rfind at position 0 tests for the "_Z" prefix of mangled C++ names.
        EXPECT_NE(name.rfind("_Z", 0), 0u) << name << ": a C++ name";
    }
    for (const char* needed : {"tfs_dev_init", "tfs_identify", "g_MatcherType", "tcsClientCreate", "tcsMatcherOpen",
                               "mssMinutiaeOpen", "gEnroller", "GroupGetFingerprint"}) {
        EXPECT_EQ(list.count(needed), 1u) << needed;
    }
}

}  // namespace
