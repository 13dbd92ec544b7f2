// sim: a fault handler of the simulator (Linux) that takes the faults of its own memory and
// hands every other one on exactly as the kernel would have delivered it to the handler that
// was there before: the trapped register window's SIGSEGV handler (trap_window.h) and the
// SIGBUS handler of the mapped card files (sim_files.h).
//
// The handler is installed with SA_ONSTACK, so that a fault on an overflowed stack still
// reaches it (and the handler before it) on the thread's alternate stack, and with every
// signal but the other fault (SIGBUS for SIGSEGV, SIGSEGV for SIGBUS) blocked while it runs,
// so that no other handler of the thread runs in the middle of its work, while a fault that
// its own work meets (a card file cut short under the trapped window's access) still reaches
// the handler of that fault. A fault it hands on reaches the previous handler with that handler's
// own flags and mask: the mask the interrupted code had, plus the handler's sa_mask, plus the
// signal unless SA_NODEFER; SA_RESETHAND makes it the first and last call (the default action from
// then on); SIG_DFL ends the process as it would have; SIG_IGN ignores a signal sent by someone and
// ends the process on a real fault, as the kernel does.
//
// A handler that another installs in front of this one later is found by keepInstalled:
// this one goes in front again and the other one becomes the handler it hands faults on to.
// When that other handler in turn hands a fault back to its own predecessor (this one), the
// fault goes on to the handler before it, never round in a circle. What is being handed on is
// recorded per thread (a fault is handled on the thread that made it), so any number of
// threads may hand faults on at once.
#pragma once

#if !defined(_WIN32)

#include <atomic>
#include <csignal>

namespace torvensim {

class FaultChain {
  public:
    using Handler = void (*)(int signal, siginfo_t* pInfo, void* pContext);

    enum class Kept { Installed, Reinstalled, Failed };

    FaultChain(int signal, Handler handler) : signal_(signal), handler_(handler) {}
    FaultChain(const FaultChain&) = delete;
    FaultChain& operator=(const FaultChain&) = delete;

    // Installs the handler in front of the one there now (once); false when it cannot be.
    // Callers serialize install and keepInstalled; the handler may run at any time.
    bool install();

    // After install: Installed while the handler is still the signal's one; Reinstalled when
    // another had replaced it (it is in front again); Failed when it cannot be put back.
    Kept keepInstalled();

    // From the handler: the fault is not this handler's.
    void passOn(int signal, siginfo_t* pInfo, void* pContext);

    // True when the handler runs inside the handling of a fault it handed on: `pFrame`, an
    // address in the handler's frame, lies below (within 1 MiB of) the frame of a hand-on.
    bool handingOn(const void* pFrame) const;

  private:
    static constexpr int kDepth = 8; // handlers found in front of this one over time

    struct sigaction ownAction() const;
    void defaultAction(int signal, const siginfo_t* pInfo);
    int levelToCall(const siginfo_t* pInfo, const void* pFrame);

    const int signal_;
    const Handler handler_;
    bool installed_ = false;
    // previous_[0] was there at install, previous_[n] replaced this handler n-th; a fault
    // goes first to the newest one.
    struct sigaction previous_[kDepth] = {};
    std::atomic<int> count_{0};
    std::atomic<bool> reset_[kDepth] = {}; // SA_RESETHAND: called once, SIG_DFL from then on
};

} // namespace torvensim

#endif
