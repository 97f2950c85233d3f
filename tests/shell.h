// What tests need to run the built programs through a shell or with the virtual sensor preloaded,
// from a build whose path holds spaces or quotes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovtest {

// One word for sh, whatever the text holds.
inline std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The environment that preloads a library in libusb's place: by name, from its folder on the library
// path, as LD_PRELOAD splits its value at spaces.
inline std::vector<std::string> preloading(const std::string& library) {
    const std::filesystem::path path(library);
    return {"LD_PRELOAD=" + path.filename().string(), "LD_LIBRARY_PATH=" + path.parent_path().string()};
}

}  // namespace tovtest
