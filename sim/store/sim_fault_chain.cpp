// sim: the fault handlers' chain of sim_fault_chain.h.
#include "sim_fault_chain.h"

#if !defined(_WIN32)

#include <cstdint>
#include <pthread.h>
#include <ucontext.h>

namespace torvensim {

struct sigaction FaultChain::ownAction() const {
    struct sigaction action = {};
    action.sa_sigaction = handler_;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&action.sa_mask);
    return action;
}

bool FaultChain::install() {
    if (installed_) {
        return true;
    }
    const struct sigaction action = ownAction();
    if (sigaction(signal_, &action, &previous_[0]) != 0) {
        return false;
    }
    count_.store(1, std::memory_order_release);
    installed_ = true;
    return true;
}

FaultChain::Kept FaultChain::keepInstalled() {
    if (!installed_) {
        return install() ? Kept::Installed : Kept::Failed;
    }
    struct sigaction now = {};
    if (sigaction(signal_, nullptr, &now) != 0) {
        return Kept::Failed;
    }
    if ((now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == handler_) {
        return Kept::Installed;
    }
    const int count = count_.load(std::memory_order_relaxed);
    if (count >= kDepth) {
        return Kept::Failed;
    }
    // The slot past the published ones: no handler reads it before the count is raised.
    const struct sigaction action = ownAction();
    if (sigaction(signal_, &action, &previous_[count]) != 0) {
        return Kept::Failed;
    }
    reset_[count].store(false, std::memory_order_relaxed);
    count_.store(count + 1, std::memory_order_release);
    return Kept::Reinstalled;
}

void FaultChain::defaultAction(int signal, const siginfo_t* pInfo) {
    // A fault comes back at once when the instruction runs again; a signal sent by someone is
    // sent again, and ends the process once the handler has returned and unblocked it.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    if (pInfo == nullptr || pInfo->si_code <= 0) {
        raise(signal);
    }
}

// The level of the handler this fault goes to: the newest one, unless the fault comes back
// from a handler it was handed to (the same siginfo, deeper on the same stack), which hands it
// to its own predecessor: then the one below that handler.
int FaultChain::levelToCall(const siginfo_t* pInfo, const void* pFrame) {
    int level = count_.load(std::memory_order_acquire) - 1;
    for (InFlight& entry : inFlight_) {
        if (entry.pInfo.load(std::memory_order_acquire) != pInfo) {
            continue;
        }
        const auto frame =
            reinterpret_cast<uintptr_t>(entry.pFrame.load(std::memory_order_relaxed));
        if (reinterpret_cast<uintptr_t>(pFrame) < frame) {
            const int below = entry.level.load(std::memory_order_relaxed) - 1;
            level = below < level ? below : level;
        } else {
            // Left by a handler that jumped out (siglongjmp) instead of returning.
            const siginfo_t* expected = pInfo;
            entry.pInfo.compare_exchange_strong(expected, nullptr);
        }
    }
    return level;
}

bool FaultChain::handingOn(const void* pFrame) const {
    const auto here = reinterpret_cast<uintptr_t>(pFrame);
    for (const InFlight& entry : inFlight_) {
        if (entry.pInfo.load(std::memory_order_acquire) == nullptr) {
            continue;
        }
        const auto frame =
            reinterpret_cast<uintptr_t>(entry.pFrame.load(std::memory_order_relaxed));
        if (here < frame && frame - here < 0x100000) {
            return true;
        }
    }
    return false;
}

void FaultChain::passOn(int signal, siginfo_t* pInfo, void* pContext) {
    const char frame = 0;
    const int level = levelToCall(pInfo, &frame);
    if (level < 0) {
        defaultAction(signal, pInfo);
        return;
    }
    const struct sigaction& previous = previous_[level];
    if (reset_[level].load(std::memory_order_acquire) || previous.sa_handler == SIG_DFL) {
        defaultAction(signal, pInfo);
        return;
    }
    if (previous.sa_handler == SIG_IGN) {
        // The kernel ignores a signal that someone sent; a fault it delivers anyway.
        if (pInfo != nullptr && pInfo->si_code > 0) {
            defaultAction(signal, pInfo);
        }
        return;
    }
    if ((previous.sa_flags & SA_RESETHAND) != 0 &&
        reset_[level].exchange(true, std::memory_order_acq_rel)) {
        defaultAction(signal, pInfo); // another thread made the one call
        return;
    }
    // The mask the kernel would have given the handler.
    sigset_t mask;
    if (pContext != nullptr) {
        mask = static_cast<const ucontext_t*>(pContext)->uc_sigmask;
    } else {
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    }
    sigorset(&mask, &mask, &previous.sa_mask);
    if ((previous.sa_flags & SA_NODEFER) == 0) {
        sigaddset(&mask, signal);
    } else {
        sigdelset(&mask, signal);
    }
    InFlight* pEntry = nullptr;
    for (InFlight& entry : inFlight_) {
        const siginfo_t* expected = nullptr;
        if (entry.pInfo.load(std::memory_order_relaxed) == nullptr &&
            entry.pInfo.compare_exchange_strong(expected, pInfo, std::memory_order_acq_rel)) {
            entry.pFrame.store(&frame, std::memory_order_relaxed);
            entry.level.store(level, std::memory_order_relaxed);
            pEntry = &entry;
            break;
        }
    }
    sigset_t saved;
    pthread_sigmask(SIG_SETMASK, &mask, &saved);
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(signal, pInfo, pContext);
    } else {
        previous.sa_handler(signal);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pEntry != nullptr) {
        pEntry->pInfo.store(nullptr, std::memory_order_release);
    }
}

} // namespace torvensim

#endif
