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

// The environment that preloads libraries (one in libusb's place, say): by name, from their folders on
// the library path, as LD_PRELOAD splits its value at spaces.
inline std::vector<std::string> preloading(const std::vector<std::string>& libraries) {
    std::string names, folders;
    for (const std::string& library : libraries) {
        const std::filesystem::path path(library);
        names += (names.empty() ? "" : " ") + path.filename().string();
        folders += (folders.empty() ? "" : ":") + path.parent_path().string();
    }
    return {"LD_PRELOAD=" + names, "LD_LIBRARY_PATH=" + folders};
}
inline std::vector<std::string> preloading(const std::string& library) {
    return preloading(std::vector<std::string>{library});
}

}  // namespace tovtest
