#pragma once
// Inside the serial-bus code: a claim that is in the list, held while it is used.
#include "spi/spi.h"

// The claim with a reference taken when it is in the claim list, else null
// (an unknown claim is never dereferenced). Drop it with SpiReleaseClaimReference.
SpiClaim* SpiReferenceClaim(SpiClaim* claim);
void SpiReleaseClaimReference(SpiClaim* claim);
