// kalvexread: the first steps that verify and check share with kalvex; see kalvexread.h.
#include "kalvexread.h"

int kalvexreadOpenImage(const wchar_t* pFileName, int32_t bFailsafe, KALVEX_HALF* pHalf,
                        uint8_t** ppImage, uint32_t* pSize) {
    if (kalvexOpenHalf(bFailsafe, pHalf) != 0) {
        return -1;
    }
    return kalvexLoadImage(pFileName, pHalf, ppImage, pSize);
}
