// sim: the writer of cards.toml, from the schema (cards_toml_schema.h).
#pragma once

#include <string>
#include <vector>

#include "sim_card_config.h"

namespace torvensim {

// The text of a cards.toml that describes `cards`, every key with a value of the card written
// out. With one default-constructed card it is the file that a new simulator directory starts
// with.
std::string cardsTomlText(const std::vector<CardConfig>& cards);

} // namespace torvensim
