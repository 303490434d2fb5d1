// Killing a real `vexonet-indexer` partway through a repair, for the tests that show a kill at
// any point leaves a file the next command mends.
#pragma once
#include <signal.h>

#include <string>
#include <vector>

#include "common/proc_util.h"
#include "common/test_util.h"

namespace vt {

// Runs the indexer with `args` and kills it with SIGKILL: once it says `says` (when not
// empty) and then, when `at` >= 0, once the write-ahead log of `db` holds `at` bytes. True
// when it was killed; false when it ended first. *peak gets the largest log size seen.
inline bool indexer_killed_at(const std::vector<std::string> &args, const std::string &says, const std::string &db,
                              long at, long *peak, std::string *said) {
    Child c;
    std::vector<std::string> argv{program("vexonet-indexer")};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!c.start(argv)) return false;
    if (!says.empty() && !c.wait_err(says, 120000)) {
        c.terminate(SIGKILL, 60000);
        *said = c.err_buf;
        return false;
    }
    const bool killed = at < 0 ? kill(c.pid, SIGKILL) == 0 : c.kill_when_file_holds(db + "-wal", at, peak);
    const int status = c.terminate(SIGKILL, 60000);  // a hang is reported by the caller
    *said = c.err_buf;
    return killed && status == 128 + SIGKILL;
}

}  // namespace vt
