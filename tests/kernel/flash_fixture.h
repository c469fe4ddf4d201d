#pragma once
// What the flash tests build on: a card whose flash answers quickly, and an
// image whose bytes show any that land out of order.
#include <vector>

#include "card_model_fixture.h"

namespace test {

// A card whose flash is of `type`, with busy times short enough for tests.
inline sim::hw::CardModelParameters FlashCard(ULONG type) {
    sim::hw::CardModelParameters parameters = SteppedCard();
    parameters.flash_type = type;
    parameters.spi_bit_time_unit_ns = 1;  // 16 ns a bit at the driver's divider
    parameters.flash_page_program_ns = 20'000;
    parameters.flash_block_erase_ns = 20'000;
    parameters.flash_chip_erase_ns = 2'000'000;
    parameters.flash_configure_ns = 20'000;
    return parameters;
}

// Image byte i: distinct within every run of 251 bytes and across pages, so
// a byte out of order or in the wrong page shows.
inline std::vector<UCHAR> FlashImage(size_t length) {
    std::vector<UCHAR> image(length);
    for (size_t i = 0; i < length; ++i) image[i] = UCHAR(i % 251 ^ (i / 251) * 7);
    return image;
}

}  // namespace test
