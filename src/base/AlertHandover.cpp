#include "base/AlertHandover.h"

#include <mutex>
#include <unordered_map>

namespace vigilon {
namespace {

struct Offers {
  std::mutex mutex;
  // At most as many as the window's queue holds notifications not yet handled.
  std::unordered_map<const void*, int32_t> lengths;
};

Offers& TheOffers() {
  static Offers offers;
  return offers;
}

}  // namespace

void OfferAlertBlock(const void* block, int32_t length) {
  Offers& offers = TheOffers();
  std::lock_guard<std::mutex> lock(offers.mutex);
  // A block just taken from the heap: whatever was offered at this address before is gone.
  offers.lengths[block] = length;
}

bool ClaimAlertBlock(const void* block, int32_t length) {
  Offers& offers = TheOffers();
  std::lock_guard<std::mutex> lock(offers.mutex);
  auto offer = offers.lengths.find(block);
  // A wrong length leaves the offer to the notification that really carries the block.
  if (offer == offers.lengths.end() || offer->second != length) return false;
  offers.lengths.erase(offer);
  return true;
}

size_t OfferedAlertBlocks() {
  Offers& offers = TheOffers();
  std::lock_guard<std::mutex> lock(offers.mutex);
  return offers.lengths.size();
}

}  // namespace vigilon
