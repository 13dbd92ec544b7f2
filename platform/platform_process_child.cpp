// platform_process: the kalvex of each card, started and followed through platform_spawn the
// same way on Windows and Linux; see platform_process.h.
#include "platform_process.h"

#include <csignal>

#include "platform_spawn.h"

namespace {

SpawnChild spawnChildOf(const PlatformChild* pChild) {
    SpawnChild child;
    child.process = pChild->process;
    child.out = pChild->pipe;
    return child;
}

} // namespace

bool platformStartChild(const std::wstring& program, const std::vector<std::wstring>& args,
                        PlatformChild* pChild, std::wstring* pError) {
    std::vector<SpawnText> texts;
    texts.reserve(args.size());
    for (const std::wstring& arg : args) {
        texts.push_back(spawnSystemText(arg));
    }
    // The child is ended when the runner ends (a killed runner must not leave a kalvex writing
    // on its own): the parent-death signal on Linux, the job on Windows.
    SpawnOptions options;
    options.in = SpawnStream::Null;
    options.out = SpawnStream::Pipe;
    options.err = SpawnStream::Inherit;
    options.bEndWithParent = true;
    // Windows: on no console, so that a Ctrl-C, a Ctrl-Break or a close of the runner's
    // console reaches the runner alone, which ends each kalvex itself and records it; and a
    // runner without a console (Task Scheduler) makes no console window for each kalvex.
    options.console = SpawnConsole::None;
#if !defined(_WIN32)
    // SIGPIPE, which the runner ignores, starts at its default action. The signals that the
    // runner catches start at theirs by themselves, and one that the runner was started to
    // ignore (nohup's SIGHUP) stays ignored.
    options.defaultSignals = {SIGPIPE};
#endif
    SpawnChild child;
    if (!spawnStart(spawnSystemText(program), texts, options, &child, pError)) {
        return false;
    }
    pChild->process = child.process;
    pChild->pipe = child.out;
    return true;
}

long platformReadChild(PlatformChild* pChild, void* pBuffer, size_t size) {
    return spawnRead(pChild->pipe, pBuffer, size);
}

void platformKillChild(PlatformChild* pChild) {
    spawnKill(spawnChildOf(pChild));
}

PlatformChildEnd platformWaitChild(PlatformChild* pChild) {
    const SpawnEnd spawned = spawnWait(spawnChildOf(pChild));
    PlatformChildEnd end;
    end.bExited = spawned.bExited;
    end.code = spawned.code;
    end.cause = spawned.cause;
    return end;
}

void platformReleaseChild(PlatformChild* pChild) {
    SpawnChild child = spawnChildOf(pChild);
    spawnRelease(&child);
    pChild->process = -1;
    pChild->pipe = -1;
}
