// kalvexall: choosing the cards of the host; see choose.h.
#include "choose.h"

#include <algorithm>
#include <cwchar>

#include "cards.h"
#include "models.h"
#include "platform.h"

namespace {

// /models names the model, or is not given.
bool named(const std::vector<uint32_t>* pModels, uint32_t model) {
    // A null list lets every model through, while an empty list would match none.
    return pModels == nullptr ||
           std::find(pModels->begin(), pModels->end(), model) != pModels->end();
}

} // namespace

// The vectors are appended to, not cleared, and a refusal can come after some cards were already
// added, so their contents mean nothing after false. bAudit only picks the verb of the last
// refusal.
bool kalvexallChooseCards(const std::vector<uint32_t>* pListed,
                          const std::vector<uint32_t>* pModels, bool bAudit,
                          std::vector<std::unique_ptr<CARD_RUN>>* pChosen,
                          std::vector<std::unique_ptr<CARD_RUN>>* pOthers,
                          std::vector<std::wstring>* pNotes) {
    // Both lambdas below read this array. It is static, so it takes no stack but is shared between
    // calls: only one call may run at a time.
    static KALVEX_CARD_PROBE probes[KALVEX_CARD_INDICES];
    uint32_t answered = 0;
    const uint32_t count = kalvexFindCards(probes, &answered);
    // Only a full count with no answer at all is taken as a failed listing, and the first probe
    // then supplies the status text. A count of 0 goes on and ends in one of the refusals below.
    if (count == KALVEX_CARD_INDICES && answered == 0) {
        platformPrint(L"*** Failed to list the cards: %ls\n",
                      TORVEN_GetStatusStringW(probes[0].openStatus, 1));
        return false;
    }
    // Gives the lowest index that holds the serial, and in pCount how many cards hold it. Cards
    // whose probe failed are passed over, as they have no serial to compare. With no match the
    // result is KALVEX_CARD_INDICES, one past the array, so the count must be tested before the
    // index is used.
    auto found = [&](uint32_t serial, uint32_t* pCount) {
        uint32_t first = KALVEX_CARD_INDICES;
        *pCount = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const KALVEX_CARD_PROBE& probe = probes[i];
            if (probe.openStatus == 0 && probe.infoStatus == 0 &&
                probe.info.SerialNumber == serial) {
                // The index is taken only while the count is still 0: a serial at indices 2 and 5
                // gives 2, with a count of 2.
                first = *pCount == 0 ? i : first;
                ++*pCount;
            }
        }
        return first;
    };
    // Fills in the card's identity only. `fixed` keeps its default KALVEXALL_STARTED, which is
    // what sets a chosen card apart from one left alone.
    auto cardAt = [&](uint32_t i) {
        auto pCard = std::make_unique<CARD_RUN>();
        pCard->index = i;
        pCard->serial = probes[i].info.SerialNumber;
        pCard->model = probes[i].info.Model;
        return pCard;
    };
    if (pListed != nullptr) {
        // A card asked for by serial must be usable: any mismatch refuses the whole run, where the
        // scan without /cards would only note the card and go on.
        for (uint32_t serial : *pListed) {
            uint32_t n = 0;
            const uint32_t i = found(serial, &n);
            if (n == 0) {
                platformPrint(L"*** Card with serial number %u is not on this host\n", serial);
                return false;
            }
            if (kalvexFindBoard(probes[i].info.Model) == nullptr) {
                platformPrint(L"*** Card with serial number %u is a model 0x%x, which kalvex "
                              L"does not support\n",
                              serial, probes[i].info.Model);
                return false;
            }
            if (!named(pModels, probes[i].info.Model)) {
                platformPrint(L"*** Card with serial number %u is a model 0x%x, which is not in "
                              L"/models\n",
                              serial, probes[i].info.Model);
                return false;
            }
            pChosen->push_back(cardAt(i));
        }
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            const KALVEX_CARD_PROBE& probe = probes[i];
            wchar_t text[160];
            // The card information holds only if both steps succeeded, so the serial and model
            // that cardAt copied are cleared again and the index alone names the card.
            if (probe.openStatus != 0 || probe.infoStatus != 0) {
                auto pCard = cardAt(i);
                pCard->bSerialKnown = false;
                pCard->serial = 0;
                pCard->model = 0;
                pCard->fixed = KALVEXALL_NOT_OPENED;
                // The open status goes first: a card that did not open has no meaningful
                // information status.
                pCard->fixedText = TORVEN_GetStatusStringW(
                    probe.openStatus != 0 ? probe.openStatus : probe.infoStatus, 1);
                swprintf(text, 160, L"Card %u: not chosen: %ls", i, pCard->fixedText.c_str());
                pNotes->push_back(text);
                pOthers->push_back(std::move(pCard));
            } else if (kalvexFindBoard(probe.info.Model) == nullptr) {
                swprintf(text, 160,
                         L"Card %u: serial %u, model 0x%x (not supported by kalvex): not chosen", i,
                         probe.info.SerialNumber, probe.info.Model);
                pNotes->push_back(text);
                // The support test stands before the /models test, so a card that fails both is
                // reported as unsupported, and the board looked up for the note in the next branch
                // cannot be null.
                auto pCard = cardAt(i);
                pCard->fixed = KALVEXALL_SKIPPED;
                pCard->fixedText = L"skipped: a model that kalvex does not support";
                pOthers->push_back(std::move(pCard));
            } else if (!named(pModels, probe.info.Model)) {
                auto pCard = cardAt(i);
                pCard->fixed = KALVEXALL_SKIPPED;
                swprintf(text, 160, L"model 0x%x is not in /models", probe.info.Model);
                // Copied out before the buffer is used again for the longer note, which quotes
                // this text.
                pCard->fixedText = text;
                swprintf(text, 160, L"Card %u: serial %u, model 0x%x (%ls): not chosen: %ls", i,
                         probe.info.SerialNumber, probe.info.Model,
                         kalvexFindBoard(probe.info.Model)->pName, pCard->fixedText.c_str());
                pNotes->push_back(text);
                pOthers->push_back(std::move(pCard));
            } else {
                pChosen->push_back(cardAt(i));
            }
        }
    }
    // The runs and records name a card by its serial number: two cards of one serial could
    // not be told apart in them, nor by /cards.
    for (const auto& pCard : *pChosen) {
        // Counts over the whole host, not just the chosen cards, so a twin left out by its model
        // still refuses the run. With serial 7 at indices 1 and 4, /cards 7 picks index 1 above
        // and is refused here with n = 2.
        uint32_t n = 0;
        found(pCard->serial, &n);
        if (n > 1) {
            platformPrint(L"*** Serial number %u is on %u cards of this host: kalvex /sn "
                          L"cannot tell them apart\n",
                          pCard->serial, n);
            return false;
        }
    }
    // Reached with nothing chosen when each card went to pOthers or the host has none.
    if (pChosen->empty()) {
        platformPrint(L"*** No card to %ls: the host has no card of a model that kalvex "
                      L"supports%ls\n",
                      bAudit ? L"audit" : L"write",
                      pModels != nullptr ? L" and /models names" : L"");
        return false;
    }
    return true;
}
