// kalvex: the supported board models: the display names shown when a card is refused, and
// which model codes each name stands for. torvensim shows the same names.
#pragma once

#include <cstdint>

typedef struct KALVEX_BOARD {
    const wchar_t* pName; // display name
    uint32_t model[2];    // model codes of this board; 0 marks an unused slot
} KALVEX_BOARD;

constexpr int KALVEX_BOARD_COUNT = 10;

// The ten supported boards, in the order of the refusal text.
extern const KALVEX_BOARD kalvexBoards[KALVEX_BOARD_COUNT];

// The one model whose images are loaded with the bit order of every byte reversed.
constexpr uint32_t KALVEX_MODEL_REVERSED_BITS = 0x111;

// The board of a model code, or null when the code is not supported.
const KALVEX_BOARD* kalvexFindBoard(uint32_t model);
