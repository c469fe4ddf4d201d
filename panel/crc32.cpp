#include "crc32.h"

#include <zlib.h>

// zlib's crc32 takes and answers the CRC with its final XOR applied; the
// running value here is the one before it. The count is a full size
// (crc32_z): every byte of a chunk, however long, is in the checksum, so no
// part of a container goes unchecked.
uint32_t Crc32Update(uint32_t crc, const void* data, size_t count) {
    // zlib answers 0 for no data at all, which would restart the CRC.
    if (count == 0) return crc;
    return ~uint32_t(crc32_z(uLong(~crc), static_cast<const Bytef*>(data), count));
}
