// sim: the fault handlers' chain of sim_fault_chain.h.
#include "sim_fault_chain.h"

#if !defined(_WIN32)

#include <cstdint>
#include <initializer_list>
#include <pthread.h>
#include <ucontext.h>

namespace torvensim {

namespace {

// A fault being handed on by this thread: which chain, the fault's siginfo, the frame of the
// hand-on and the level of the handler it went to. Only the thread and its own handlers touch
// its records, so plain values serve (with signal fences); initial-exec TLS is what a signal
// handler may read without any allocation. More hand-ons at once than the records hold
// (which the chains' depths never give) end the fault as the default action would.
struct InFlight {
    const void* pChain;
    const siginfo_t* pInfo;
    const void* pFrame;
    int level;
};
constexpr int kInFlight = 32;
__attribute__((tls_model("initial-exec"))) thread_local InFlight inFlight[kInFlight];

} // namespace

struct sigaction FaultChain::ownAction() const {
    struct sigaction action = {};
    action.sa_sigaction = handler_;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&action.sa_mask);
    // A fault of the other kind inside the handler (the trapped window's handler touches the
    // mapped card files, which SIGBUS reports cut short) must reach its own handler: blocked,
    // the kernel would end the process with it.
    for (const int fault : {SIGSEGV, SIGBUS}) {
        if (fault != signal_) {
            sigdelset(&action.sa_mask, fault);
        }
    }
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
    for (InFlight& entry : inFlight) {
        if (entry.pChain != this || entry.pInfo != pInfo) {
            continue;
        }
        if (reinterpret_cast<uintptr_t>(pFrame) < reinterpret_cast<uintptr_t>(entry.pFrame)) {
            const int below = entry.level - 1;
            level = below < level ? below : level;
        } else {
            // Left by a handler that jumped out (siglongjmp) instead of returning.
            entry.pInfo = nullptr;
            entry.pChain = nullptr;
        }
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return level;
}

bool FaultChain::handingOn(const void* pFrame) const {
    const auto here = reinterpret_cast<uintptr_t>(pFrame);
    for (const InFlight& entry : inFlight) {
        if (entry.pInfo == nullptr) {
            continue;
        }
        const auto frame = reinterpret_cast<uintptr_t>(entry.pFrame);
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
    for (InFlight& entry : inFlight) {
        if (entry.pInfo == nullptr) {
            entry = {this, pInfo, &frame, level};
            pEntry = &entry;
            break;
        }
    }
    if (pEntry == nullptr) {
        defaultAction(signal, pInfo);
        return;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    sigset_t saved;
    pthread_sigmask(SIG_SETMASK, &mask, &saved);
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(signal, pInfo, pContext);
    } else {
        previous.sa_handler(signal);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pEntry->pInfo = nullptr;
    pEntry->pChain = nullptr;
}

} // namespace torvensim

#endif
