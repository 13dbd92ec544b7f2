// sim: the files of the simulator directory, shared by the library and torvensim.
//
//   cards.toml     the configuration (sim_config.h); a new directory gets one default card
//   card<N>.flash  card N's flash contents, byte a = flash byte a (high byte of a word first)
//   card<N>.chip   card N's flash chip state (ChipState), mapped like the flash
//   card<N>.lock   locked (OS file lock) while a process uses card N
//   card<N>.stats  the counters of the last finished use of card N ("key: value" lines)
//   sim.log        configuration errors, refused files and protocol violations, appended
//
// The directory is TORVEN_SIM_DIR when set and not empty, else $XDG_STATE_HOME/torven-sim
// (XDG_STATE_HOME when set to an absolute path, else ~/.local/state) on Linux and
// %LOCALAPPDATA%\torven-sim on Windows. A missing directory is created private to its user
// (mode 0700 on Linux).
//
// Every file of the directory is opened without following a symbolic link (on Windows: a
// reparse point) and must be a regular file with one name (no hard link to it, which could
// make its writes land in a file elsewhere); whole-file writes go to a temporary file created
// exclusively under a random name and locked by its writer, then renamed into place; the
// leftovers of writers that died are removed by the next use (sim_temporary.h). A refusal
// names the file and its cause in the message, "<file>: <cause>", with one of the causes of
// SimProblem.
//
// Each in a room of its own: sim_directory.h (where, and the card files' names), sim_whole_file.h
// (whole files), sim_temporary.h (their temporary files), sim_log.h, sim_stats.h, sim_lock.h,
// sim_mapped_file.h (the flash and chip state mappings), on sim_os_file.h, the OS's side of all
// of them.
#pragma once

#include <cstdint>

#include "flash_chip.h"
#include "sim_directory.h"
#include "sim_lock.h"
#include "sim_log.h"
#include "sim_mapped_file.h"
#include "sim_problem.h"
#include "sim_stats.h"
#include "sim_temporary.h"
#include "sim_text.h"
#include "sim_whole_file.h"
