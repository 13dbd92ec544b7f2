// sim: what the driver reports of a card, and the device code of a chip type.
#include "sim_card_config.h"

#include "flash_types.h"
#include "sim_text.h"

namespace torvensim {

uint64_t reportedSize(const CardConfig& card) {
    return card.reportedSize ? *card.reportedSize : card.chip.size;
}

ParameterBlocks reportedBlocks(const CardConfig& card) {
    return card.reportedBlocks ? *card.reportedBlocks : card.chip.parameterBlocks;
}

uint16_t deviceCodeOfType(const std::u16string& flashType) {
    const std::string name = utf8FromUtf16(flashType);
    for (const FLASH_CHIP_TYPE& type : flashChipTypes) {
        if (utf8FromWide(type.pName) == name) {
            return type.device;
        }
    }
    return 0x0000;
}

} // namespace torvensim
