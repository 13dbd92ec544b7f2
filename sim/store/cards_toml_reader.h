// sim: the reader of cards.toml, on its schema (cards_toml_schema.h) behind the bounds lexer
// (cards_toml_lexer.h).
//
// Integers are read from their own text, so 64-bit values such as model_specific_errors may
// use all 64 bits (0xFFFFFFFFFFFFFFFF); negative numbers are refused everywhere. The flash
// type is at most 31 UTF-16 units. Addresses of faults must lie inside the flash.
//
// A file that breaks any of this is refused as a whole: the error lists one line per fault,
// in line order (the first eight, then "<file>: ... and N more"), each
// "<file>:<line>: key <key>: <what is wrong>", the key being the dotted
// path with the card's index (card[1].flash.size); for malformed TOML the key is the text
// before '=' on the line that the parser stopped at.
#pragma once

#include <string>

#include "sim_card_config.h"

namespace torvensim {

// Parses `text` as the contents of the file `displayName` (used in messages). On success
// fills `config` and returns true; otherwise returns false with `error` holding the message
// lines, each ending with '\n'.
bool parseConfig(const std::string& text, const std::string& displayName, SimConfig& config,
                 std::string& error);

} // namespace torvensim
