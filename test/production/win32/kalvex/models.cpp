#include "models.h"

// Twelve accepted codes: 0x101..0x103, 0x105..0x107, 0x109..0x10D and 0x111. Boards built in
// two revisions carry two codes under one name.
const KALVEX_BOARD kalvexBoards[KALVEX_BOARD_COUNT] = {
    {L"Alder-4 PCIe x4", {0x101, 0}},     {L"Alder-8 PCIe x8", {0x102, 0}},
    {L"Birch-2 XMC", {0x103, 0}},         {L"Cedar-4 PMC", {0x105, 0x106}},
    {L"Elm-8 PCIe x8", {0x107, 0}},       {L"Fir-4 CompactPCI", {0x109, 0}},
    {L"Hazel-8 PCIe x8", {0x10A, 0x10B}}, {L"Juniper-4 VPX", {0x10C, 0}},
    {L"Larch-16 PCIe x16", {0x10D, 0}},   {L"Maple-8 PCIe x8", {0x111, 0}},
};

const KALVEX_BOARD* kalvexFindBoard(uint32_t model) {
    if (model == 0) {
        return nullptr;
    }
    for (const KALVEX_BOARD& board : kalvexBoards) {
        if (board.model[0] == model || board.model[1] == model) {
            return &board;
        }
    }
    return nullptr;
}
