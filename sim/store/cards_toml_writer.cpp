// sim: the writer of cards.toml.
#include "cards_toml_writer.h"

#include "cards_toml_schema.h"

namespace torvensim {

namespace {

// The items of one of the schema's arrays, for a range-for.
template <typename T> struct Items {
    // Both pointers are borrowed, and last is one past the final item, so equal pointers give an
    // empty range.
    const T* first;
    const T* last;
    const T* begin() const { return first; }
    const T* end() const { return last; }
};

} // namespace

std::string cardsTomlText(const std::vector<CardConfig>& cards) {
    size_t tableCount = 0;
    size_t keyCount = 0;
    const SchemaTable* pTables = cardsTomlTables(tableCount);
    const SchemaKey* pKeys = cardsTomlSchema(keyCount);
    const Items<SchemaTable> tables{pTables, pTables + tableCount};
    const Items<SchemaKey> schema{pKeys, pKeys + keyCount};
    std::string out = "# Simulated TORVEN cards: one [[card]] table per card, the card index being "
                      "its\n# position in this file from 0. Every key may be left out for its "
                      "default.\n#\n# A card's chip can differ from what its driver reports, a "
                      "driver function of a\n# card can be made to fail, and the chip can have "
                      "faults, e.g.:\n";
    for (const SchemaTable& table : tables) {
        bool first = true;
        for (const SchemaKey& key : schema) {
            // Compared as std::string, since comparing the two char pointers would compare
            // addresses, not text. A key without write must have an example, which is appended
            // below.
            if (key.write == nullptr && std::string(key.table) == table.name) {
                out += first ? "#   " + schemaTableHeader(table.name) + "\n" : "";
                out += "#   " + std::string(key.name) + " = " + key.example + "\n";
                first = false;
            }
        }
    }
    for (const CardConfig& card : cards) {
        // The table order must put card first: TOML binds each [card.x] header to the latest
        // [[card]] above it.
        for (const SchemaTable& table : tables) {
            bool first = true;
            for (const SchemaKey& key : schema) {
                // Keys without write are skipped, so a card's fail rules, for instance, do not
                // reach the text.
                if (key.write != nullptr && std::string(key.table) == table.name) {
                    // The header waits for the table's first written key, so a table with none,
                    // such as card.fail, leaves no empty header.
                    out += first ? "\n" + schemaTableHeader(table.name) + "\n" : "";
                    out += std::string(key.name) + " = " + key.write(card) + "\n";
                    first = false;
                }
            }
        }
    }
    // With no cards, the text holds comment lines only.
    return out;
}

} // namespace torvensim
