// The flash types the card can carry, indexed by the card's flash type.
#include "flash/flash.h"

const FlashType FlashTypeTable[FlashTypeCount] = {
    {0x108000, DataFlashProgram, DataFlashVerify, DataFlashErase},   // 4,096 pages of 264 bytes
    {0x1000000, NorFlash1Program, NorFlash1Verify, NorFlash1Erase},  // 16 MiB, 256-byte pages
    {0x1000000, NorFlash2Program, NorFlash2Verify, NorFlash2Erase},
};
