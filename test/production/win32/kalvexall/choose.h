// kalvexall: the cards of the host, found as kalvexread list finds them: those to write or
// audit (every card of a model kalvex supports and /models names, or exactly those of /cards),
// and those that get a record without a kalvex (a card that cannot be opened or probed, one of
// a model kalvex does not support or /models does not name).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "card_run.h"

// Fills `chosen` and `others` (each in index order, `chosen` in the order of /cards when it is
// given) and `notes` (the lines that say which cards are not chosen). pListed and pModels are
// null without /cards and /models; a listed card of a model that /models does not name is
// refused. False after printing the refusal.
bool kalvexallChooseCards(const std::vector<uint32_t>* pListed,
                          const std::vector<uint32_t>* pModels, bool bAudit,
                          std::vector<std::unique_ptr<CARD_RUN>>* pChosen,
                          std::vector<std::unique_ptr<CARD_RUN>>* pOthers,
                          std::vector<std::wstring>* pNotes);
