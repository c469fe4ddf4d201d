#pragma once
// crc32: the CRC-32 of firmware containers (reflected polynomial
// 0xEDB88320). The caller starts with 0xFFFFFFFF and XORs the end result
// with 0xFFFFFFFF.
#include <cstddef>
#include <cstdint>

// The running CRC after `count` more bytes. zlib's crc32 computes the same
// CRC-32, several bytes at a time.
uint32_t Crc32Update(uint32_t crc, const void* data, size_t count);
