/*
 * Answers false at once and leaves cards and arguments untouched.
 */
#include "fw_upload.h"

bool UploadFirmwareToCards(TList&, const String&, uint32_t, bool, bool) { return false; }
