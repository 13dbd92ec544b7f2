// flash: one 16-bit write cycle and one read cycle at a flash byte address, and the reset of
// the bridge's flash controller, each as an exact sequence of register accesses.
#pragma once

#include <cstdint>

void flashWriteCycle(uint32_t address, uint16_t data);
uint16_t flashReadCycle(uint32_t address);
void flashControllerReset();
