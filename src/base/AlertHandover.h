// The alert text's way from the listener to the window. WM_ALERT_TEXT carries the address of a
// heap block, and any program on the desktop can post that message with any address: the window
// reads and frees only a block that the listener offered here, with the length it offered.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vigilon {

// The listener, just before it posts the notification that carries the block.
void OfferAlertBlock(const void* block, int32_t length);
// Takes the block out of the offers: true when it was offered with this very length, and the
// block then belongs to the caller (the window, or the listener again when its post failed).
bool ClaimAlertBlock(const void* block, int32_t length);
// Blocks offered and not yet claimed.
size_t OfferedAlertBlocks();

}  // namespace vigilon
