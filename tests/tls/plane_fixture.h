// A chain db (blocks up to 100, names rows), a peer of this process at 140 (the network's
// height) and a zone store filled through the DNS plane's own writer with fixture key 0: the
// resolver's real sources.
#pragma once
#include <sqlite3.h>

#include <array>
#include <string>
#include <vector>

#include "common/fixture_keys.h"
#include "common/test_util.h"
#include "dns/dns_state.h"
#include "indexer/chaindb.h"
#include "indexer/snapshot.h"

namespace gwt {

struct Plane {
    vt::TempDir dir;
    std::string chain_path = dir.path + "/vxo.db", store_path = dir.path + "/dns-vxo.db";
    sqlite3 *db = idx_db_open(chain_path.c_str());
    std::vector<uint8_t> sec = vt::from_hex(vt::FIXTURE_KEYS[0].secret);
    std::vector<uint8_t> pub = vt::from_hex(vt::FIXTURE_KEYS[0].pubkey);

    Plane() {
        for (int64_t h = 0; h <= 100; h++) {
            uint8_t hash[32] = {(uint8_t)h, 0x5A};
            idx_db_block_put(db, h, hash, 1000 + h, 0, 0, 0);
        }
        uint8_t tip[32] = {100, 0x5A};
        idx_db_save_sync(db, 100, tip);
        peer_tip_open(kPeer);
        peer_tip_raise(kPeer, PEER_TIP_GREETED, 140);
    }
    ~Plane() {
        peer_tips_forget();
        idx_db_close(db);
    }
    static constexpr const char *kPeer = "192.0.2.9:33874";

    void own(const char *name, int key, int64_t lease_expiry) {
        sqlite3_stmt *s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "INSERT OR REPLACE INTO names(name, owner, owner_type, lease_expiry, st) "
                                     "VALUES(?1, ?2, 0, ?3, 0)",
                                     -1, &s, nullptr),
                  SQLITE_OK);
        auto h = vt::from_hex(vt::FIXTURE_KEYS[key].h160);
        sqlite3_bind_text(s, 1, name, -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(s, 2, h.data(), 20, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 3, lease_expiry);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
        EXPECT_EQ(idx_db_proj_seal(db), 1);  // rows written by hand carry the check a fold writes
    }

    // Publishes records as the owner (key 0) through the DNS plane's writer.
    void publish(const char *name, std::vector<std::array<const char *, 3>> recs) {
        dns_chain *ch = dns_chain_open(chain_path.c_str());
        zs_state *st = zs_state_open(store_path.c_str());
        ASSERT_TRUE(ch && st);
        zs_oracle oc;
        dns_chain_oracle(&oc, ch);
        dns_signer sg{sec.data(), pub.data(), 0, nullptr, 0};
        for (auto &r : recs) {
            zone_record rec;
            ASSERT_EQ(zone_build_rec(r[0], r[1], 300, r[2], &rec), 0) << r[0];
            char err[128] = "";
            EXPECT_EQ(dns_state_put(st, oc, name, &rec, &sg, err, sizeof err), 1) << r[0] << ": " << err;
        }
        zs_state_close(st);
        dns_chain_close(ch);
    }
};

}  // namespace gwt
