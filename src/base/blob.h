// The byte blobs of the blob exports and of the in-memory cabinet extraction.
#pragma once

#include <cstdint>

#include "relaycomms/blob.h"
#include "relaycomms/exports.h"

// Releases the blob's block and clears all three fields; returns 1 (0 for a
// null blob). For blobs filled by the module (in-memory cabinet extraction).
std::uint32_t zrCryptBlobFree(zrCryptBlob* blob);
