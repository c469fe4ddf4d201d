#pragma once
// The firmware upload of the cards that need new firmware: a window that
// writes the container's image into each card's flash and reloads the
// cards, leaving each card's State at 4 or above when it was written.
//
// TODO: the upload window comes with the firmware-upload code; until then
// no card is written and the answer is "not done" (false).
#include <cstdint>

#include "vcl/classes.h"

// Cards: TCardInst entries. FileName: a container file, empty to ask the
// person, or "USE_BITFILENAME_FROM_REGISTRY". True when the upload ran.
bool UploadFirmwareToCards(TList& Cards, const String& FileName, uint32_t Pid, bool Restart, bool Warn);
