// sim: the simulator's configuration, cards.toml in the simulator directory, shared by the
// library and torvensim. The rooms of cards.toml, each on the ones before it:
//   sim_card_config.h    what a card is configured as
//   cards_toml_schema.h  every table and key, its meaning and values, the reference text
//   cards_toml_lexer.h   the bounds lexer in front of toml11 (TOML's lexical rules, no schema)
//   cards_toml_reader.h  the file's text to the cards' configuration, or its problems
//   cards_toml_writer.h  the cards' configuration to the file's text
// and here the file in the simulator directory.
#pragma once

#include <filesystem>
#include <string>

#include "cards_toml_lexer.h"
#include "cards_toml_reader.h"
#include "cards_toml_schema.h"
#include "cards_toml_writer.h"
#include "sim_card_config.h"
#include "sim_problem.h"
#include "sim_text.h"

namespace torvensim {

// Creates `dir` and a default cards.toml in it when they are missing, then reads and checks
// the file. On failure `error` holds message lines, each ending with '\n'.
SimProblem loadSimulator(const std::filesystem::path& dir, SimConfig& config, std::string& error);

// The two steps of loadSimulator: the text of cards.toml (written first when missing), and
// the configuration that it describes.
SimProblem readConfigText(const std::filesystem::path& dir, std::string& text, std::string& error);
SimProblem parseSimulatorConfig(const std::filesystem::path& dir, const std::string& text,
                                SimConfig& config, std::string& error);

} // namespace torvensim
