// The screens reach the engines through weak references; the application must carry every
// engine they call, or a button would silently do nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/test_util.h"

TEST(SitesLink, TheApplicationCarriesEveryEngineTheScreensCall) {
    const std::string app = vt::program("vexonet");
    if (access(app.c_str(), X_OK) != 0 || access("/usr/bin/nm", X_OK) != 0) GTEST_SKIP() << "no vexonet or nm";
    vt::RunResult r = vt::run_cmd({"sh", "-c", "nm -C \"$1\" | grep ' T '", "sh", app}, 60);
    for (const char *fn :
         {"model_fee_k()", "ops_gate()", "ops_send(", "engine_name_lookup(", "wallet_addr_valid(", "wallet_addr_decode(",
          "wallet_h160_addr(", "wallet_coin()", "wallet_read_public(", "signer_backend()", "dnsnet_zone(",
          "dnsnet_zone_bytes(", "dnsnet_status(", "dnsnet_publish(", "dnsnet_publish_clear(", "dnsnet_publish_tlsa(",
          "dnsnet_unpublish_tlsa(", "dirscan_kick()", "webproxy_origin_probe(", "webproxy_origin_ensure(",
          "webproxy_origin_wildcard(", "webproxy_origin_delete(", "webproxy_origin_crt(", "platform_data_dir(",
          "platform_reveal_file("})
        EXPECT_NE(r.out.find(std::string(" T ") + fn), std::string::npos) << fn;
}
