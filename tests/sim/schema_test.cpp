// The cards.toml schema is the one description of the file: the simulated card's page shows
// the reference text made from it, the loader knows exactly its keys, and the file that the
// simulator writes reads back as what it describes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim_config.h"
#include "test_support.h"

namespace {

// The ```toml schema block of the simulated card's page, docs/simulated-card.md (copied beside
// the tests by the build).
std::string pageBlock() {
    const std::string page = testsupport::normalizeOutput(
        testsupport::readFile(testsupport::executableDir() + "/simulated-card.md"));
    const std::string open = "\n```toml schema\n";
    const size_t start = page.find(open);
    if (start == std::string::npos) {
        return "";
    }
    return page.substr(start + open.size(),
                       page.find("\n```\n", start + open.size()) + 1 - start - open.size());
}

TEST(CardsTomlSchema, TheSimulatedCardsPageShowsTheReferenceMadeFromTheSchema) {
    EXPECT_EQ(pageBlock(), torvensim::cardsTomlReference());
}

TEST(CardsTomlSchema, TheReferenceIsAValidFileWithEveryKey) {
    // The reference's examples of faults lie in a 16 MiB flash or more; its default flash is
    // 32 MiB.
    torvensim::SimConfig config;
    std::string error;
    ASSERT_TRUE(
        torvensim::parseConfig(torvensim::cardsTomlReference(), "cards.toml", config, error))
        << error;
    ASSERT_EQ(config.cards.size(), 1u);
    const torvensim::CardConfig& card = config.cards[0];
    for (const auto& rule : card.fail) {
        EXPECT_TRUE(rule.enabled);
    }
    EXPECT_EQ(card.chip.faults.stuckBits.size(), 1u);
    EXPECT_EQ(card.chip.faults.locked, std::vector<uint32_t>{0x8c0000});
    EXPECT_EQ(card.deviceCode, 0x8919);
    EXPECT_EQ(card.chip.deviceCode, 0x8919);
    EXPECT_EQ(card.reportedSize, 0x1000000u);
    EXPECT_EQ(card.reportedBlocks, torvensim::ParameterBlocks::Top);
    EXPECT_EQ(card.chip.size, 0x2000000u);
    EXPECT_EQ(card.powerCut.at, 5000u);
    EXPECT_TRUE(card.powerCut.cardOff);
}

// Each key of the schema is known to the loader; a key next to it is not.
TEST(CardsTomlSchema, TheLoaderKnowsEveryKeyOfTheSchemaAndNoOther) {
    size_t count = 0;
    const torvensim::SchemaKey* schema = torvensim::cardsTomlSchema(count);
    ASSERT_GT(count, 0u);
    for (size_t i = 0; i < count; ++i) {
        const std::string table = schema[i].table;
        const std::string header = table == "card" ? "[[card]]\n" : "[[card]]\n[" + table + "]\n";
        torvensim::SimConfig config;
        std::string error;
        const std::string unknown = std::string(schema[i].name) + "_x";
        EXPECT_FALSE(
            torvensim::parseConfig(header + unknown + " = 1\n", "cards.toml", config, error));
        const int line = table == "card" ? 2 : 3;
        EXPECT_EQ(error, "cards.toml:" + std::to_string(line) + ": key card[0]." +
                             (table == "card" ? "" : table.substr(5) + ".") + unknown +
                             ": unknown key\n");
        const std::vector<std::string> keys = torvensim::schemaKeysOf(table);
        EXPECT_NE(std::find(keys.begin(), keys.end(), schema[i].name), keys.end());
    }
}

// The plain integers take 0 up to their maximum and refuse one more.
TEST(CardsTomlSchema, PlainIntegersTakeTheirRange) {
    size_t count = 0;
    const torvensim::SchemaKey* schema = torvensim::cardsTomlSchema(count);
    for (size_t i = 0; i < count; ++i) {
        if (schema[i].set == nullptr) {
            continue;
        }
        const std::string table = schema[i].table;
        const std::string header = table == "card" ? "[[card]]\n" : "[[card]]\n[" + table + "]\n";
        char max[32];
        std::snprintf(max, sizeof max, "0x%llx", static_cast<unsigned long long>(schema[i].max));
        torvensim::SimConfig config;
        std::string error;
        EXPECT_TRUE(torvensim::parseConfig(header + schema[i].name + " = " + max + "\n",
                                           "cards.toml", config, error))
            << schema[i].name << ": " << error;
        // The written file gives the key the value that was read.
        const std::string written = torvensim::cardsTomlText(config.cards);
        const std::string keyStart = std::string("\n") + schema[i].name + " = ";
        const size_t at = written.find(keyStart);
        ASSERT_NE(at, std::string::npos) << schema[i].name;
        const std::string value =
            written.substr(at + keyStart.size(), written.find('\n', at + 1) - at - keyStart.size());
        EXPECT_EQ(std::strtoull(value.c_str(), nullptr, 0), schema[i].max)
            << schema[i].name << " = " << value;
        if (schema[i].max < UINT64_MAX) {
            std::snprintf(max, sizeof max, "0x%llx",
                          static_cast<unsigned long long>(schema[i].max) + 1);
            EXPECT_FALSE(torvensim::parseConfig(header + schema[i].name + " = " + max + "\n",
                                                "cards.toml", config, error))
                << schema[i].name;
        }
    }
}

} // namespace
