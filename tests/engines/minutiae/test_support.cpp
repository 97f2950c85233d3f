// Test helpers for the minutiae engine: owned byte images, synthetic ridge patterns and a
// reader for the uncompressed 8-bit TIFF files of the public fingerprint set.
#include "test_support.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace mnt::test {

// Takes its rows from CreateByteImage and turns a null result into std::bad_alloc, so every
// constructed Image has rows for the destructor to hand to FreeImage.
Image::Image(int width, int height) : width_(width), height_(height), rows_(CreateByteImage(width, height)) {
    if (rows_ == nullptr) throw std::bad_alloc();
}

// Delegates to the allocating constructor, then asks pixel for each (x, y), row by row, and clamps
// the answer to a byte: -5 is stored as 0 and 300 as 255.
Image::Image(int width, int height, const std::function<int(int, int)>& pixel) : Image(width, height) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int v = pixel(x, y);
            rows_[y][x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
}

// Gets its own rows from the allocating constructor before CopyByteImage fills them from other;
// copy assignment is deleted, so this is the only way an Image is duplicated.
Image::Image(const Image& other) : Image(other.width_, other.height_) {
    CopyByteImage(width_, height_, other.rows_, rows_);
}

Image::~Image() { FreeImage(rows_, height_); }

// Packs the rows into one row-major buffer, row y starting at y * width; the size_t casts keep
// width * height out of int arithmetic.
std::vector<uint8_t> Image::linear() const {
    std::vector<uint8_t> out(size_t(width_) * height_);
    for (int y = 0; y < height_; ++y) std::memcpy(out.data() + size_t(y) * width_, rows_[y], size_t(width_));
    return out;
}

Image OrientedSinusoid(int width, int height, double orientation, double period) {
    // Orientation counts 1.5-degree steps, so 60 gives t = 90 degrees and the normal (nx, ny) =
    // (-1, 0): brightness then varies only with x and the stripes run along y.
    const double t = orientation * 1.5 * M_PI / 180.0;
    const double nx = -std::sin(t), ny = std::cos(t);
    // The lambda captures by reference, which holds because the Image constructor calls it before
    // this function returns.
    return Image(width, height, [&](int x, int y) {
        // Signed distance of the pixel from the image centre, measured along the normal.
        const double across = (x - width / 2.0) * nx + (y - height / 2.0) * ny;
        // 128 + 100 cos keeps every pixel in 28..228, with one full cycle every period pixels of
        // distance.
        return int(std::lround(128 + 100 * std::cos(2 * M_PI * across / period)));
    });
}

Image LoopPattern(int width, int height, int cx, int cy, double period) {
    return Image(width, height, [&](int x, int y) {
        double d;
        // At y == cy both branches give |x - cx|, so the vertical stripes below meet the circles
        // without a seam.
        if (y <= cy) {
            d = std::hypot(x - cx, y - cy);  // circles above the centre
        } else {
            // Below the centre the ridges run straight down, continuing the circles' sides.
            d = std::abs(x - cx);
        }
        return int(std::lround(128 + 100 * std::cos(2 * M_PI * d / period)));
    });
}

namespace {

// Reads size bytes at at as an unsigned integer in the file's byte order: bytes 2A 00 give 42
// little-endian and 00 2A give 42 big-endian; a read past the end throws, which ReadTiff turns
// into false.
uint32_t Read(const std::vector<uint8_t>& d, size_t at, int size, bool little) {
    if (at + size > d.size()) throw std::runtime_error("short");
    uint32_t v = 0;
    for (int i = 0; i < size; ++i) {
        const uint32_t byte = d[at + i];
        v |= little ? byte << (8 * i) : byte << (8 * (size - 1 - i));
    }
    return v;
}

}  // namespace

bool ReadTiff(const std::string& path, std::vector<uint8_t>& pixels, int& width, int& height) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    // The whole file is read first, and every field below is fetched through Read, so a truncated
    // file or an offset past its end ends in the catch.
    const std::vector<uint8_t> d((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    try {
        if (d.size() < 8) return false;
        const bool little = d[0] == 'I' && d[1] == 'I';
        if (!little && !(d[0] == 'M' && d[1] == 'M')) return false;
        if (Read(d, 2, 2, little) != 42) return false;
        const size_t ifd = Read(d, 4, 4, little);
        const uint32_t entries = Read(d, ifd, 2, little);
        // Defaults used when a tag is absent; offsets and byte counts are assumed to be 4-byte
        // values.
        uint32_t bits = 1, compression = 1, stripCount = 0, offsetsType = 4, countsType = 4;
        size_t offsetsAt = 0, countsAt = 0;
        width = height = 0;
        for (uint32_t i = 0; i < entries; ++i) {
            // Entries are 12 bytes each after the 2-byte count: tag, type, count, then a 4-byte
            // value or offset.
            const size_t e = ifd + 2 + 12 * i;
            const uint32_t tag = Read(d, e, 2, little), type = Read(d, e + 2, 2, little);
            const uint32_t count = Read(d, e + 4, 4, little);
            // Type 3 values are read as 2 bytes, every other type as 4.
            const uint32_t value = type == 3 ? Read(d, e + 8, 2, little) : Read(d, e + 8, 4, little);
            // An array that fits in 4 bytes lies inline at e + 8, otherwise those bytes hold its
            // offset: two 2-byte strip counts stay inline, three do not.
            const size_t inlineOrOffset = (count * (type == 3 ? 2 : 4) <= 4) ? e + 8 : Read(d, e + 8, 4, little);
            switch (tag) {
                case 256: width = int(value); break;
                case 257: height = int(value); break;
                case 258: bits = value; break;
                case 259: compression = value; break;
                case 273: stripCount = count; offsetsType = type; offsetsAt = inlineOrOffset; break;
                case 279: countsType = type; countsAt = inlineOrOffset; break;
                default: break;
            }
        }
        // Only 8-bit, uncompressed images with a positive size and at least one strip are read.
        if (bits != 8 || compression != 1 || width <= 0 || height <= 0 || stripCount == 0) return false;
        pixels.clear();
        for (uint32_t s = 0; s < stripCount; ++s) {
            const int os = offsetsType == 3 ? 2 : 4, cs = countsType == 3 ? 2 : 4;
            const size_t offset = Read(d, offsetsAt + s * os, os, little);
            const size_t length = Read(d, countsAt + s * cs, cs, little);
            // Each strip is checked against the file size before its bytes are appended in strip
            // order.
            if (offset + length > d.size()) return false;
            pixels.insert(pixels.end(), d.begin() + offset, d.begin() + offset + length);
        }
        // Too few bytes fail; bytes past width * height are trimmed off.
        if (pixels.size() < size_t(width) * height) return false;
        pixels.resize(size_t(width) * height);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::string FvcPath(const std::string& name) { return tovtest::fvcPath(name); }

}  // namespace mnt::test
