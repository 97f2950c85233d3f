// The image a capture delivered, copied out of its handle so a test can compare captures.
#pragma once

#include "tcs/core.h"
#include "tcs/handle_map.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

struct Delivered {
    uint32_t rows = 0, columns = 0, quality = 0;
    std::vector<uint8_t> pixels;
    bool operator==(const Delivered& o) const {
        return rows == o.rows && columns == o.columns && pixels == o.pixels;
    }
};

// Empty (0 rows) when the handle names no image.
inline Delivered delivered(uint64_t handle) {
    Delivered d;
    void* record = nullptr;
    if (tcsSafeImageHandleFetch(handle, &record) != TCS_RESULT_OK || record == nullptr) return d;
    auto* image = static_cast<ImageRecord*>(record);
    d.rows = image->rows;
    d.columns = image->columns;
    d.quality = image->quality;
    d.pixels.assign(tcsImagePixels(image), tcsImagePixels(image) + size_t(image->rows) * image->columns);
    return d;
}

// The height of a BMP file (its header's i32 at 22); -1 when it cannot be read.
inline int32_t bmpHeight(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    uint8_t header[26] = {};
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return -1;
    return int32_t(uint32_t(header[22]) | uint32_t(header[23]) << 8 | uint32_t(header[24]) << 16 |
                   uint32_t(header[25]) << 24);
}
