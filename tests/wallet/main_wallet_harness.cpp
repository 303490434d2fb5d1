// Test-only program over the wallet, the engine facade and the UI texts; the tests run it.
#include <cstdio>
#include <cstring>

#include "wallet_harness.h"

namespace {

struct Group {
    const HarnessCmd *cmds;
    int n;
};

// Filled by the static registrations of the group files, before main runs.
Group &group_at(int i) {
    static Group groups[32];
    return groups[i];
}
int &group_count() {
    static int n = 0;
    return n;
}

int usage() {
    std::fprintf(stderr, "usage: wallet_harness <command> [args]\n");
    for (int g = 0; g < group_count(); g++)
        for (int i = 0; i < group_at(g).n; i++)
            std::fprintf(stderr, "  %s\n", group_at(g).cmds[i].usage);
    return 2;
}

} // namespace

int harness_register(const HarnessCmd *cmds, int n) {
    if (group_count() >= 32)
        return 0;
    group_at(group_count()++) = Group{cmds, n};
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 2)
        return usage();
    for (int g = 0; g < group_count(); g++)
        for (int i = 0; i < group_at(g).n; i++)
            if (std::strcmp(argv[1], group_at(g).cmds[i].name) == 0)
                return group_at(g).cmds[i].run(argc - 2, argv + 2);
    std::fprintf(stderr, "unknown command: %s\n", argv[1]);
    return usage();
}
