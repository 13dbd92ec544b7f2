// sim: card<N>.stats, the counters of the last finished use of card N ("key: value" lines).
#pragma once

#include <string>

#include "flash_chip.h"

namespace torvensim {

// The card<N>.stats text of one use.
std::string statsText(const Counters& counters);

} // namespace torvensim
