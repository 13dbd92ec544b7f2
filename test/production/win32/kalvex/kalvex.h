// kalvex: the utility's entry point and the flash update sequence.
#pragma once

#include <cstdint>

// 1 when the name ends in ".bin", letter case ignored; else 0.
int hasBinExtension(const wchar_t* pName);

// Checks the card model, maps the register window, reports the bridge build date and the
// flash type, loads the image and erases, programs and verifies the chosen half of the flash.
// 0 when the verify pass found no difference, -1 otherwise. Requires hCard to be open.
int updateFlash(const wchar_t* pFileName, int32_t bFailsafe);
