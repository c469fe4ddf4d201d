// The header of an FPGA configuration image: where the card finds its build
// and PCI revision after a reload from flash.
#include <stdexcept>

#include "control/card_model.h"

namespace sim::hw {

namespace {
constexpr uint8_t kMagic[4] = {'N', 'X', 'K', '4'};
constexpr size_t kBuildAt = 4, kRevisionAt = 6, kCheckAt = 7;

uint8_t Sum(const uint8_t* bytes, size_t count) {
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum = uint8_t(sum + bytes[i]);
    return sum;
}
}  // namespace

std::vector<uint8_t> MakeFpgaImage(uint32_t build, uint8_t revision, size_t bytes) {
    if (build > 0xFFFF) throw std::invalid_argument("MakeFpgaImage: the build is a 16-bit number");
    if (bytes < kFpgaImageHeaderOffset + kFpgaImageHeaderBytes)
        throw std::invalid_argument("MakeFpgaImage: the image is too small for its header");
    std::vector<uint8_t> image(bytes);
    // Bytes of the offset and the build: adjacent bytes always differ, and
    // so do the images of two builds.
    for (size_t i = 0; i < bytes; ++i) image[i] = uint8_t(i + (i >> 8) * 3 + build * 37u);
    uint8_t* header = &image[kFpgaImageHeaderOffset];
    for (size_t i = 0; i < 4; ++i) header[i] = kMagic[i];
    header[kBuildAt] = uint8_t(build);
    header[kBuildAt + 1] = uint8_t(build >> 8);
    header[kRevisionAt] = revision;
    header[kCheckAt] = uint8_t(-Sum(header, kCheckAt));
    return image;
}

std::optional<FpgaImageInfo> ParseFpgaImageHeader(const std::vector<uint8_t>& image) {
    if (image.size() < kFpgaImageHeaderOffset + kFpgaImageHeaderBytes) return std::nullopt;
    const uint8_t* header = &image[kFpgaImageHeaderOffset];
    for (size_t i = 0; i < 4; ++i)
        if (header[i] != kMagic[i]) return std::nullopt;
    if (Sum(header, kFpgaImageHeaderBytes) != 0) return std::nullopt;
    return FpgaImageInfo{uint16_t(header[kBuildAt] | header[kBuildAt + 1] << 8), header[kRevisionAt]};
}

}  // namespace sim::hw
