// How recipient states and alert targets are spelt in the database. Both engines keep the same
// texts, so that a site's history moves from one to the other as it is.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "delivery/Types.h"

namespace vigilon::server {

// Throw StoreError on a value the schema does not know.
std::string StateName(RecipientState state);
RecipientState StateFromName(const std::string& name);
// Every state, at zero.
std::map<RecipientState, int64_t> ZeroCounts();

// A JSON array of the targets' text forms ("*", "machine:PC-*", ...).
std::string TargetsToText(const std::vector<Target>& targets);
std::vector<Target> TargetsFromText(const std::string& text, AlertId id);

}  // namespace vigilon::server
