// Swipe model: finger image to scan-line records, time-slot area and baseline lines.
#include "sim/swipe/swipe_model.h"

#include "tcs/imaging/reconstruction/pixel_layouts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

namespace swipe_model {

namespace pl = pixel_layouts;

namespace {

// Timeslot entries are written from this word onward; timeslotWords also stores this index plus
// one in the control word.
constexpr uint32_t kFirstEntryWord = 2;
constexpr uint32_t kControlWord = 374;
constexpr uint32_t kBankWords[4] = {417, 433, 449, 465};
constexpr uint8_t kUnusedBanks[2] = {6, 7};
// The constructor looks up every pixel number below this one in the module's layouts.
// timeslotWords also writes this value as the pixel of an inserted idle slot.
constexpr uint16_t kNoPixel = 0x1FF;
// When sampleWidth is 0, sample k in scan order gets kMixedWidths[k % 4], so samples 0 to 4 get
// widths 8, 6, 5, 7 and 8.
constexpr uint8_t kMixedWidths[4] = {8, 6, 5, 7};
// pack places the first sample bit right after these header bytes, and recordBytes counts them in
// each record's size.
constexpr uint32_t kHeaderBytes = 8;

// The modules' own wiring facts (bank ids and polarities); the layouts are the shared identity tables.
const ModuleDescription kModules[] = {
    {14, 0, 1, 200, pl::PriPixelLayout_530.data(), 1, 0, pl::SecPixelLayout_530.data(),
     pl::SecToPriMap_530.data(), 0},
    {58, 0, 1, 200, pl::PriPixelLayout_540.data(), 1, 0, pl::SecPixelLayout_540.data(),
     pl::SecToPriMap_540.data(), 0},
    {92, 0, 1, 200, pl::PriPixelLayout_540.data(), 1, 0, pl::SecPixelLayout_540.data(),
     pl::SecToPriMap_540.data(), 0},
    {59, 0, 1, 160, pl::PriPixelLayout_59.data(), 1, 0, pl::SecPixelLayout_59.data(),
     pl::SecToPriMap_59.data(), 0},
    {19, 0, 1, 200, pl::PriPixelLayout_TFS6xx_12A.data(), 1, 0, pl::SecPixelLayout_TFS6xx_12A.data(),
     pl::SecToPriMap_TFS6xx_12A.data(), 0},
    {98, 1, 1, 193, pl::PriPixelLayout_TFS7xx_23A.data(), 0, 1, pl::SecPixelLayout_TFS7xx_23A.data(),
     pl::SecToPriMap_TFS7xx_23A.data(), 1},
    {93, 0, 1, 160, pl::PriPixelLayout_TFS7xx_17A.data(), 1, 0, pl::SecPixelLayout_TFS7xx_17A.data(),
     pl::SecToPriMap_TFS7xx_17A.data(), 0},
    {72, 1, 1, 200, pl::PriPixelLayout_TFS6xx_22B.data(), 0, 1, pl::SecPixelLayout_TFS6xx_22B.data(),
     pl::SecToPriMap_TFS6xx_22B.data(), 1},
    {55, 0, 1, 200, pl::PriPixelLayout_TFS7xx_30A_31A.data(), 1, 0, pl::SecPixelLayout_TFS7xx_30A_31A.data(),
     pl::SecToPriMap_TFS7xx_30A_31A.data(), 0},
    {26, 0, 1, 200, pl::PriPixelLayout_TFS7xx_30A_31A.data(), 1, 0, pl::SecPixelLayout_TFS7xx_30A_31A.data(),
     pl::SecToPriMap_TFS7xx_30A_31A.data(), 0},
    {32, 1, 1, 144, pl::PriPixelLayout_TFS7xx_41A.data(), 0, 0, pl::SecPixelLayout_TFS7xx_41A.data(),
     pl::SecToPriMap_TFS7xx_41A.data(), 1},
    {131, 0, 0, 160, pl::PriPixelLayout_TFS701_40A.data(), 1, 0, pl::SecPixelLayout_TFS701_40A.data(),
     pl::SecToPriMap_TFS701_40A.data(), 0},
};

// The coupling's leak factor and the converter's level for no change, as the host's undo step takes them.
// The coupled signal reaches the converter at full swing and clips there: only full-swing samples
// give the host's undo each pixel's change at full scale, for which its margin, dark-line and
// culling limits are set (at half swing a finger that rolls while held reads as a repeated line,
// and the undo leaves the lines of a light finger coupled).
constexpr double kLeak = 980992.0 / 1048576.0;
// leak adds the carried charge to this level, so a chain's first pixel, whose carried charge is 0,
// always reads 128.
constexpr double kRestingLevel = 128;

// Clamps to 0..255 and rounds to the nearest value: -3 gives 0, 300 gives 255 and 127.6 gives 128.
uint8_t toByte(double v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : std::lround(v))); }

}  // namespace

// A linear search over kModules. An unknown flexId gives nullptr.
const ModuleDescription* findModule(uint16_t flexId) {
    for (const ModuleDescription& m : kModules) {
        if (m.flexId == flexId) return &m;
    }
    return nullptr;
}

SwipeModel::SwipeModel(const GreyImage& finger, const SwipeConfig& config)
    : finger_(finger), config_(config), module_(findModule(config.flexId)) {
    // With no module, the object keeps empty order_ and chain_ and leaves columnOrigin_ unset.
    // Every later method then returns an empty or zeroed result.
    if (module_ == nullptr) return;
    // The sensor scans its pixels in pixel-number order, whichever bank they belong to.
    uint32_t k = 0;
    // Each pixel number is looked up first among the primaries, where its column is its index, and
    // then among the secondaries, where its column is primaryCount plus its index and its selector
    // is 1. A number found in neither layout is skipped, so order_ holds only placed pixels, in
    // pixel-number order.
    for (uint16_t pixel = 0; pixel < kNoPixel; ++pixel) {
        int column = -1;
        uint8_t selector = 0;
        for (uint16_t i = 0; i < module_->primaryCount && column < 0; ++i) {
            if (module_->primaryPixels[i] == pixel) column = i;
        }
        for (uint16_t i = 0; i < kSecondaryPixels && column < 0; ++i) {
            if (module_->secondaryPixels[i] == pixel) {
                column = module_->primaryCount + i;
                selector = 1;
            }
        }
        if (column < 0) continue;
        // k counts only the placed samples, so the mixed widths cycle over scan order and ignore
        // the skipped numbers.
        const uint8_t width = config_.sampleWidth != 0 ? config_.sampleWidth : kMixedWidths[k % 4];
        order_.push_back({pixel, uint16_t(column), selector, width});
        ++k;
    }
    // Centres the primary columns on the finger image: an image 256 wide with 200 primaries gives
    // an origin of 28.
    columnOrigin_ = (double(finger_.width) - module_->primaryCount) / 2.0;
    // The primary bank's coupling chain: in sampling order where the bank is wired that way, else
    // straight across the bank from the end at which the schedule starts.
    if (module_->chainFollowsSchedule) {
        for (const Sample& s : order_) {
            if (s.bankSelector == 0) chain_.push_back(s.column);
        }
    } else {
        // The schedule counts as starting at the high end when its first two samples' columns
        // decrease. With fewer than two samples, the chain runs from column 0.
        const bool fromLast = order_.size() > 1 && order_[0].column > order_[1].column;
        for (uint16_t c = 0; c < module_->primaryCount; ++c) {
            chain_.push_back(fromLast ? uint16_t(module_->primaryCount - 1 - c) : c);
        }
    }
    // Within each period, the first stickSlipEvery lines hold the finger in place (step 0) while
    // the roll grows. The next stickSlipLines lines slip at stickSlipRowsPerLine with the roll
    // frozen, and the direction flips as each slip starts. For example, with every=3, lines=1 and
    // roll r, the roll goes r, 2r, 3r, stays at 3r, then goes 2r, r, 0.
    if (config_.profile == SpeedProfile::StickThenJump && config_.stickSlipEvery > 0) {
        heldSteps_.assign(config_.stickLines, 0.0);
        heldRoll_.assign(config_.stickLines + 1, 0.0);
        const uint32_t period = config_.stickSlipEvery + config_.stickSlipLines;
        double direction = 1;
        for (uint32_t k = 0; k < config_.stickLines; ++k) {
            const bool slipping = k % period >= config_.stickSlipEvery;
            if (slipping) heldSteps_[k] = config_.stickSlipRowsPerLine;
            if (k % period == config_.stickSlipEvery) direction = -direction;
            heldRoll_[k + 1] = heldRoll_[k] + (slipping ? 0 : direction * config_.stickRollPerLine);
        }
    }
    // commonWidth_ ends as the width every sample shares, or 0 when the widths differ or there are
    // no samples.
    commonWidth_ = order_.empty() ? 0 : order_[0].width;
    for (const Sample& o : order_) {
        if (o.width != commonWidth_) commonWidth_ = 0;
    }
}

std::vector<uint32_t> SwipeModel::timeslotWords() const {
    std::vector<uint32_t> words(kConfigReplyWords, 0);
    if (!valid()) return words;
    uint32_t w = kFirstEntryWord;
    for (size_t k = 0; k < order_.size(); ++k) {
        // Idle slots the firmware leaves in its schedule: an unused pixel and a zero-width slot.
        if (k % 64 == 10) words[w++] = kNoPixel | (8u << 26);
        if (k % 64 == 40) words[w++] = 17u | (2u << 21);
        const Sample& s = order_[k];
        // The pixel number sits in the low bits, the bank selector at bit 21 and the width at bit
        // 26.
        words[w++] = s.pixel | (uint32_t(s.bankSelector) << 21) | (uint32_t(s.width) << 26);
    }
    // w is one past the last entry written, including the idle words inserted at positions 10 and
    // 40 of each 64 samples.
    words[kControlWord] = (kFirstEntryWord + 1) | ((w + 1) << 9);
    words[kBankWords[0]] = module_->primaryBank;
    words[kBankWords[1]] = module_->secondaryBank;
    words[kBankWords[2]] = kUnusedBanks[0];
    words[kBankWords[3]] = kUnusedBanks[1];
    return words;
}

// Examples: with headerWidth 0 and every sample at 8, the result is 8. With headerWidth 6 and
// mixed widths, a sample of width 8 gets 6 and one of width 5 keeps 5. With headerWidth 8 but
// every sample at 6, the line is clamped to 6, so each sample keeps 6.
uint32_t SwipeModel::effectiveWidth(const Sample& s) const {
    // The line's width applies to every sample when it is 4 or 8; other widths cap each sample.
    const int common = commonWidth_;
    int line = config_.headerWidth != 0 ? config_.headerWidth : common;
    if (config_.headerWidth != 0 && common > 0 && line > common) line = common;
    if (line == 4 || line == 8) return uint32_t(line);
    return line > 0 && uint32_t(line) < s.width ? uint32_t(line) : s.width;
}

// The header plus the packed bits, rounded up to a multiple of 16 bytes and never below lineBytes.
// For example, 200 samples at 6 bits make 150 bytes, plus 8 gives 158, which rounds up to 160.
uint32_t SwipeModel::recordBytes() const {
    uint32_t bits = 0;
    for (const Sample& s : order_) bits += effectiveWidth(s);
    const uint32_t packed = (kHeaderBytes + (bits + 7) / 8 + 15) & ~15u;
    return std::max(packed, config_.lineBytes);
}

double SwipeModel::rowAt(uint32_t line) const {
    double row = config_.startRow;
    for (uint32_t t = 0; t < line; ++t) {
        double v = config_.rowsPerLine;
        switch (config_.profile) {
            case SpeedProfile::Constant: break;
            case SpeedProfile::Accelerating: v = config_.rowsPerLine + config_.acceleration * t; break;
            case SpeedProfile::StickThenJump:
                if (t >= config_.stickStart && t < config_.stickStart + config_.stickLines) {
                    v = heldSteps_.empty() ? 0 : heldSteps_[t - config_.stickStart];
                } else if (t >= config_.stickStart + config_.stickLines &&
                           t < config_.stickStart + config_.stickLines + config_.jumpLines) {
                    v = config_.jumpRowsPerLine;
                }
                break;
        }
        row += v;
    }
    return row;
}

// Past stickStart the held roll is added, and it stays at its last value once the window ends. The
// random rock applies only inside the window and is seeded from seed and line, so a given line
// always rocks the same way.
double SwipeModel::driftAt(uint32_t line) const {
    double drift = config_.driftPerLine * line;
    if (!heldRoll_.empty() && line > config_.stickStart) {
        drift += heldRoll_[std::min(line - config_.stickStart, config_.stickLines)];
    }
    if (config_.profile == SpeedProfile::StickThenJump && config_.stickRock > 0 && line > config_.stickStart &&
        line <= config_.stickStart + config_.stickLines) {
        std::mt19937 rng(config_.seed * 2654435761u + line);
        drift += std::uniform_real_distribution<double>(-config_.stickRock, config_.stickRock)(rng);
    }
    return drift;
}

// The generator is seeded from seed and line, so the same line always yields the same pixels. Leak
// is applied to the primaries only, after they are read and before the secondaries are read.
// Contrast pulls values toward 255: with contrast 0.5, a reading of 55 becomes 155. Noise is added
// before the clamp, and polarity 1 inverts the byte.
std::vector<uint8_t> SwipeModel::linePixels(uint32_t line) const {
    std::vector<uint8_t> out;
    if (!valid()) return out;
    const uint32_t primary = module_->primaryCount;
    out.resize(primary + kSecondaryPixels);
    std::mt19937 rng(config_.seed * 1000003u + line);
    std::normal_distribution<double> noise(0.0, config_.noiseSigma > 0 ? config_.noiseSigma : 1.0);
    const double y = rowAt(line), dx = driftAt(line);
    auto read = [&](double column, double row, uint8_t polarity) {
        double v = sense(columnOrigin_ + column + dx, row);
        if (config_.contrast != 1.0) v = 255 - config_.contrast * (255 - v);
        if (config_.noiseSigma > 0) v += noise(rng);
        const uint8_t b = toByte(v);
        return polarity == 1 ? uint8_t(255 - b) : b;
    };
    for (uint32_t c = 0; c < primary; ++c) out[c] = read(c, y, module_->primaryPolarity);
    if (config_.coupled) leak(out);
    for (uint32_t i = 0; i < kSecondaryPixels; ++i) {
        out[primary + i] = read(module_->secondaryColumns[i], y + kSecondaryRowOffset, module_->secondaryPolarity);
    }
    return out;
}

double SwipeModel::sense(double x, double y) const {
    // The soft sample is a 3x3 average with weights 1, 2, 1 in each direction, which sum to 16.
    if (!config_.softEdges) return finger_.sample(x, y);
    double sum = 0;
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) sum += (2 - std::abs(i)) * (2 - std::abs(j)) * finger_.sample(x + i, y + j);
    return sum / 16;
}

// Differences are taken from an unchanged copy, so earlier writes do not feed later steps. For
// example, the chain 100, 110, 110 gives 128, 138, then 128 + 0.9355 × 10, which rounds to 137.
void SwipeModel::leak(std::vector<uint8_t>& pixels) const {
    // Each primary sample is read through a coupling that carries part of the previous sample's
    // charge into the next, in sampling order; what reaches the converter is the change from the
    // previous sample plus the leaked part, around the resting level.
    double carried = 0;
    int previous = -1;
    const std::vector<uint8_t> plain(pixels);
    for (const uint16_t column : chain_) {
        const int x = plain[column];
        carried = kLeak * carried + (previous < 0 ? 0 : x - previous);
        previous = x;
        pixels[column] = toByte(kRestingLevel + carried);
    }
}

// Each sample keeps only its top w bits: with w=6, 171 becomes 168.
std::vector<uint8_t> SwipeModel::expectedUnpacked(uint32_t line) const {
    std::vector<uint8_t> pixels = linePixels(line);
    for (const Sample& s : order_) {
        const uint32_t w = effectiveWidth(s);
        pixels[s.column] = uint8_t((pixels[s.column] >> (8 - w)) << (8 - w));
    }
    return pixels;
}

// The header has 1 at byte 0, the marker at byte 1, the time little-endian in bytes 2 and 3, and
// headerWidth's low nibble ORed with flags in byte 6. Each sample's top w bits follow in scan
// order, lowest bit first, running on across byte boundaries.
std::vector<uint8_t> SwipeModel::pack(const std::vector<uint8_t>& columns, uint16_t time, uint8_t flags) const {
    std::vector<uint8_t> out(recordBytes(), 0);
    out[0] = 1;
    out[1] = config_.marker;
    out[2] = uint8_t(time);
    out[3] = uint8_t(time >> 8);
    out[6] = uint8_t((config_.headerWidth & 0x0F) | flags);
    uint32_t bit = 0;
    for (const Sample& s : order_) {
        const uint32_t w = effectiveWidth(s);
        const uint32_t value = columns[s.column] >> (8 - w);
        for (uint32_t j = 0; j < w; ++j, ++bit) {
            if ((value >> j) & 1) out[kHeaderBytes + bit / 8] |= uint8_t(1u << (bit % 8));
        }
    }
    return out;
}

std::vector<uint8_t> SwipeModel::record(uint32_t line) const {
    if (!valid()) return {};
    // The time wraps at 16 bits as lines accumulate.
    const uint16_t time = uint16_t(config_.startTime + uint32_t(config_.ticksPerLine) * line);
    return pack(linePixels(line), time, 0);
}

// Records are concatenated in line order. When the model is invalid, each record is empty, so the
// stream is empty.
std::vector<uint8_t> SwipeModel::stream(uint32_t first, uint32_t count) const {
    std::vector<uint8_t> out;
    for (uint32_t line = first; line < first + count; ++line) {
        const std::vector<uint8_t> r = record(line);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// Columns outside order_ stay 0. The seed is mixed differently from linePixels, so a baseline's
// noise differs from a swipe's noise for the same seed and line.
std::vector<uint8_t> SwipeModel::baselinePixels(uint32_t line, double noiseSigma, uint32_t seed) const {
    std::vector<uint8_t> out;
    if (!valid()) return out;
    std::mt19937 rng(seed * 7919u + line);
    std::normal_distribution<double> noise(0.0, noiseSigma > 0 ? noiseSigma : 1.0);
    out.resize(module_->primaryCount + kSecondaryPixels);
    for (const Sample& s : order_) {
        // Each pixel's fixed offset: a slow wave across the array plus a per-pixel step.
        double v = 120.0 + 25.0 * std::sin(s.column * 0.05) + 4.0 * (s.pixel % 5);
        if (noiseSigma > 0) v += noise(rng);
        out[s.column] = toByte(v);
    }
    return out;
}

std::vector<uint8_t> SwipeModel::baselineStream(uint32_t count, double noiseSigma, uint32_t seed) const {
    std::vector<uint8_t> out;
    for (uint32_t line = 0; line < count; ++line) {
        const std::vector<uint8_t> r =
            pack(baselinePixels(line, noiseSigma, seed), uint16_t(config_.startTime + config_.ticksPerLine * line), 0);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// Cut sizes are drawn uniformly between minBytes and maxBytes, and the last buffer takes whatever
// remains. A minBytes of 0 becomes 1 so the loop always advances. A maxBytes below minBytes gives
// fixed-size cuts. An empty stream gives no buffers, and the same seed always gives the same cuts.
std::vector<std::vector<uint8_t>> SwipeModel::cutIntoBuffers(const std::vector<uint8_t>& stream, uint32_t seed,
                                                             uint32_t minBytes, uint32_t maxBytes) {
    std::vector<std::vector<uint8_t>> buffers;
    std::mt19937 rng(seed);
    if (minBytes == 0) minBytes = 1;
    if (maxBytes < minBytes) maxBytes = minBytes;
    std::uniform_int_distribution<uint32_t> size(minBytes, maxBytes);
    for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min<size_t>(size(rng), stream.size() - at);
        buffers.emplace_back(stream.begin() + at, stream.begin() + at + n);
        at += n;
    }
    return buffers;
}

}  // namespace swipe_model
